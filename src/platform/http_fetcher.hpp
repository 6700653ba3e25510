#pragma once

// A plain HTTPS GET, for the update feed: the request goes out, the status
// and the body come back, or an error. Certificates are verified against the
// system's trust store; the whole exchange is bounded in time and size.
// Real implementation: platform/linux/net (Beast over OpenSSL); fake:
// platform/fake (scripted answers).

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include "base/queue.hpp"

namespace corvane::platform {

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Why a fetch produced no response: a bad URL, a name that did not resolve,
// a refused or dropped connection, a certificate that did not verify, a body
// over the limit, or the time limit.
struct HttpError {
  std::string description;
};

using HttpResult = std::variant<HttpResponse, HttpError>;

struct HttpRequest {
  std::string url;  // https only
  double timeoutSeconds = 8.0;
  // A larger body is an error, whatever the headers announce.
  std::size_t maxBodyBytes = 64 * 1024;
};

class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;

  using Completion = std::function<void(HttpResult result)>;

  // Starts the GET; `completion` runs exactly once, on `replyQueue`. Never
  // served from a cache.
  virtual void get(const HttpRequest& request, base::QueuePtr replyQueue, Completion completion) = 0;
};

}  // namespace corvane::platform
