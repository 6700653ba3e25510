/*
 * Launches the helper as a child process on a private home directory, follows its stdout, steers
 * it with signals, and starts phone processes against it. The constructor settles the home first,
 * because the environment entries are built from its path. After that, every read goes through
 * waitForLine, which consumes the child's output and records it, so a line passed over by one wait
 * is not seen by a later one. The free functions at the end hold no state.
 */
#include "helper_process.hpp"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>

// The process runner is shared with the integration tests.
#include "integration/child_process.cpp"  // NOLINT(bugprone-suspicious-include)

namespace corvane::testing {

namespace fs = std::filesystem;

std::string helperExecutable() { return std::string(CORVANE_BINARY_DIR) + "/src/corvane-helper"; }
std::string phoneExecutable() { return std::string(CORVANE_BINARY_DIR) + "/tools/phone/corvane-phone"; }

HelperProcess::HelperProcess(std::string home, std::vector<std::string> environment,
                             std::vector<std::string> arguments)
    : home_(std::move(home)) {
  if (home_.empty()) {
    std::string pattern = (fs::temp_directory_path() / "corvane-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data())) home_ = pattern;
    ownsHome_ = true;
  }
  environment.push_back("HOME=" + home_);
  environment.push_back("XDG_DATA_HOME=" + home_ + "/data");
  environment.push_back("XDG_CONFIG_HOME=" + home_ + "/config");
  // No Secret Service from the developer's session: the file store in the
  // temporary home keeps the test's secrets. A test that brings a private
  // session bus of its own keeps it.
  if (std::none_of(environment.begin(), environment.end(),
                   [](const std::string& e) { return e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0; })) {
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + home_ + "/no-bus");
  }
  arguments.insert(arguments.begin(), helperExecutable());
  process_ = std::make_unique<ChildProcess>(std::move(arguments), environment);
}

HelperProcess::~HelperProcess() {
  // The order matters: the helper gets up to five seconds to exit and its process object is
  // released before the home it writes to is deleted.
  stop(std::chrono::seconds(5));
  process_.reset();
  if (ownsHome_ && !home_.empty()) {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
}

bool HelperProcess::waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers all the lines read, not each one. With a 20 s timeout and 15 s already
    // spent, the next read may block for 5 s at most.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = process_->readLine(left);
    if (!line) return false;
    // Stored before the match is tested, so after a successful wait the matching line is
    // lines_.back(), which waitForPairingURL relies on.
    lines_.push_back(*line);
    if (line->find(text) != std::string::npos) return true;
  }
}

std::optional<std::string> HelperProcess::waitForPairingURL(std::chrono::milliseconds timeout) {
  static const std::string kPrefix = "Pairing URL: ";
  if (!waitForLine(kPrefix, timeout)) return std::nullopt;
  const std::string& line = lines_.back();
  return line.substr(line.find(kPrefix) + kPrefix.size());
}

void HelperProcess::rotatePairing() { process_->signal(SIGUSR1); }

void HelperProcess::relaunch() { process_->signal(SIGHUP); }

std::optional<int> HelperProcess::stop(std::chrono::milliseconds timeout) {
  process_->signal(SIGTERM);
  return process_->wait(timeout);
}

std::unique_ptr<ChildProcess> startPhone(const std::string& url, std::vector<std::string> arguments) {
  std::vector<std::string> argv{phoneExecutable(), "--url", url, "--host", "127.0.0.1"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return std::make_unique<ChildProcess>(std::move(argv));
}

std::string runCommand(const std::string& command) {
  std::string output;
  // If the pipe cannot be opened the result is an empty string, the same as for a command that
  // prints nothing; the exit status is not reported.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

double field(const std::string& json, const std::string& name) {
  std::smatch match;
  // Takes the first match anywhere in the text, with no space allowed after the colon: for "fps",
  // {"fps":29.5} gives 29.5. The name goes into the pattern unescaped, and a quoted number does
  // not match.
  if (!std::regex_search(json, match, std::regex("\"" + name + "\":(-?[0-9.]+)"))) return -1;
  return std::stod(match[1]);
}

}  // namespace corvane::testing
