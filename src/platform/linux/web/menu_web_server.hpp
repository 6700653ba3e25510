#pragma once

// MenuWebServer: serves the menu window as a page on the loopback interface.
// The page (HTML, CSS and script built into the binary) follows the window's
// state through Server-Sent Events and sends the user's actions back as POST
// requests; the server hands them to the application on the main queue.
//
// Only the browser of someone who has the printed address gets in: the
// socket is bound to 127.0.0.1; every path starts with a random token made
// for this run (compared in constant time, never logged); a Host that is not
// a loopback name is refused, so a DNS-rebound site cannot talk to it; a
// request whose Origin or Sec-Fetch-Site says it comes from another site is
// refused, and a state change needs a POST that carries its Origin. Every
// response forbids framing, inline script and loading from anywhere else.
// Each request is bounded in size (header and body limits) and time (it must
// arrive within the request deadline); connections are bounded in number.
//
// Sockets run on the runtime's main context (the main thread); publish() and
// stop() are called on the main queue, onAction runs there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvane::platform::asio {
class AsioRuntime;
}

namespace corvane::platform::web {

class MenuWebServer : public std::enable_shared_from_this<MenuWebServer> {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: a free port
    std::size_t maxConnections = 32;
    std::size_t maxEventStreams = 8;
    double requestTimeoutSeconds = 10.0;
    // A state update an event stream has not taken within this long closes it.
    double writeTimeoutSeconds = 10.0;
    std::size_t maxHeaderBytes = 8 * 1024;
    std::size_t maxBodyBytes = 1024;
    // Empty: a new random token.
    std::string token;
  };

  static std::shared_ptr<MenuWebServer> create(asio::AsioRuntime& runtime, Options options);
  static std::shared_ptr<MenuWebServer> create(asio::AsioRuntime& runtime);
  ~MenuWebServer();

  // An action from the page: its name and value, as sent (the application
  // decides whether it is one).
  std::function<void(const std::string& name, const std::string& value)> onAction;

  // Binds and starts accepting. False with `error` when the port cannot be
  // had.
  bool start(std::string* error);
  // Closes the listening socket and every connection.
  void stop();

  // The page's address, with the token: "http://127.0.0.1:PORT/TOKEN/".
  std::string url() const;
  std::uint16_t port() const;

  // The window's state (JSON) for every open page and every page opened
  // later. A page that is behind gets only the newest state.
  void publish(std::string stateJson);

  struct Impl;

 private:
  explicit MenuWebServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::platform::web
