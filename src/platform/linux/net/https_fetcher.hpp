#pragma once

// The real HttpFetcher: an HTTPS GET with Beast over OpenSSL on the runtime's
// pool. The server's certificate must verify against the system's trust
// store (or, for tests, a given CA file) and name the host; SNI is sent. The
// whole exchange (name lookup, connection, handshake, request, response)
// must finish within the request's time limit, and a body beyond its size
// limit is an error, whatever the headers announce. Only https URLs are
// fetched. Completions are posted to the queue the caller names.

#include <memory>
#include <string>

#include "platform/http_fetcher.hpp"

namespace corvane::platform::asio {
class AsioRuntime;
}

namespace corvane::platform::net {

class HttpsFetcher final : public HttpFetcher {
 public:
  struct Options {
    // Empty: the system's trust store.
    std::string caFile;
  };

  explicit HttpsFetcher(asio::AsioRuntime& runtime);
  HttpsFetcher(asio::AsioRuntime& runtime, Options options);
  ~HttpsFetcher() override;

  void get(const HttpRequest& request, base::QueuePtr replyQueue, Completion completion) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The parts of an https URL the fetcher needs; false for anything else.
struct HttpsTarget {
  std::string host;
  std::string port = "443";
  std::string path = "/";
};
bool parseHttpsURL(const std::string& url, HttpsTarget* target);

}  // namespace corvane::platform::net
