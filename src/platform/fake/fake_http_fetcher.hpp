#pragma once

// An HTTP fetcher for tests: records every request and holds its completion
// until the test answers it (answer(), fail()), so a test decides when and in
// which order results arrive.

#include <string>
#include <utility>
#include <vector>

#include "platform/http_fetcher.hpp"

namespace corvane::platform::fake {

class FakeHttpFetcher final : public HttpFetcher {
 public:
  struct Pending {
    HttpRequest request;
    base::QueuePtr replyQueue;
    Completion completion;
  };
  std::vector<HttpRequest> requests;
  std::vector<Pending> pending;

  void get(const HttpRequest& request, base::QueuePtr replyQueue, Completion completion) override {
    requests.push_back(request);
    pending.push_back({request, std::move(replyQueue), std::move(completion)});
  }

  // Answers the oldest request still open; false when none is.
  bool answer(int status, std::string body) { return reply(HttpResponse{status, std::move(body)}); }
  bool fail(std::string description = "offline") { return reply(HttpError{std::move(description)}); }

 private:
  bool reply(HttpResult result) {
    if (pending.empty()) return false;
    Pending next = std::move(pending.front());
    pending.erase(pending.begin());
    next.replyQueue->async([completion = std::move(next.completion), result = std::move(result)]() mutable {
      completion(std::move(result));
    });
    return true;
  }
};

}  // namespace corvane::platform::fake
