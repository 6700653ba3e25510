#pragma once

// An application workspace for tests: the front application is whatever the
// test sets.

#include <optional>

#include "platform/application_workspace.hpp"

namespace corvane::platform::fake {

class FakeApplicationWorkspace final : public ApplicationWorkspace {
 public:
  std::optional<RunningApplicationInfo> front;

  std::optional<RunningApplicationInfo> frontmostApplication() override { return front; }
};

}  // namespace corvane::platform::fake
