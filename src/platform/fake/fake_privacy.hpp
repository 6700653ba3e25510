/*
 * Answers permission queries from public members that a test sets. Requests are counted and resets
 * are listed, but neither changes the answers.
 */
#pragma once

// Scripted privacy answers for tests; records resets.

#include <string>
#include <vector>

#include "platform/privacy.hpp"

namespace corvane::platform::fake {

class FakePrivacy final : public Privacy {
 public:
  bool accessibility = true;
  bool screenCapture = true;
  int accessibilityRequests = 0;
  std::vector<std::string> resets;
  std::string inputHelp = "Post input in the test desktop.";
  std::string captureHelp = "Read the test desktop's screen.";

  bool accessibilityGranted() override { return accessibility; }
  bool screenCaptureGranted() override { return screenCapture; }
  std::string accessibilityHelp() const override { return inputHelp; }
  std::string screenCaptureHelp() const override { return captureHelp; }
  // An empty string means access is granted; otherwise the text is the reason. Asking grants
  // nothing, so a test that plays the user agreeing must set `accessibility` itself.
  std::string requestAccessibility() override {
    ++accessibilityRequests;
    return accessibility ? "" : "synthetic input unavailable";
  }
  void resetPermission(const std::string& service) override { resets.push_back(service); }
};

}  // namespace corvane::platform::fake
