#include <cstdio>

int main() {
  std::puts("corvane-helper");
  return 0;
}
