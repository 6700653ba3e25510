/*
 * Starts a browser, attaches to its page and offers blocking calls on it. The constructor does all
 * the set-up in order: launch, wait for the port file, find the page over HTTP, then open the
 * WebSocket. After that everything goes through call(), which sends a numbered command and reads
 * until the answer with that number arrives; evaluating, navigating and taking screenshots only
 * build parameters and unpack results. Failures are reported by an empty or false result with the
 * details usually in error(), and the destructor undoes whatever part of the set-up was reached.
 */
#pragma once

// Test support: a private headless Chromium (Debian's `chromium`) with its
// own profile folder, driven over the DevTools protocol by a small client on
// a Beast WebSocket. Tests open a page, evaluate script in it (promises are
// awaited) and take screenshots. Start-up and every wait end when Chromium
// exits or goes silent, not on a total a slow machine could exceed.

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "integration/child_process.hpp"
#include "protocol/json_value.hpp"
#include "protocol/json_writer.hpp"

namespace corvane::testing {

// Returns an empty string when neither path is executable for the current user.
inline std::string chromiumExecutable() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// Owns the process, its profile folder and the socket. The command counter and the socket have no
// locking, so one instance serves one thread at a time. Instances do not share a profile or a
// fixed port and can run side by side.
class HeadlessChromium {
 public:
  // Check ok() (and error()) before use.
  HeadlessChromium() {
    const std::string executable = chromiumExecutable();
    if (executable.empty()) {
      error_ = "chromium is not installed (scripts/install-deps.sh installs it)";
      return;
    }
    // mkdtemp() replaces the X characters in this string in place. profile_ is assigned only after
    // it succeeds, so the destructor does not try to remove a folder that was never made.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-chromium-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      error_ = "no temporary folder";
      return;
    }
    profile_ = pattern;
    // Port 0 lets Chromium pick a free port, which is why the number has to be read back from the
    // profile afterwards.
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        executable, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
        "--disable-extensions", "--disable-background-networking", "--disable-sync", "--disable-component-update",
        "--mute-audio", "--hide-scrollbars", "--window-size=420,1400", "--remote-debugging-port=0",
        "--remote-debugging-address=127.0.0.1", "--user-data-dir=" + profile_, "about:blank"});
    // Chromium writes its port into the profile once DevTools listens.
    const std::string portFile = profile_ + "/DevToolsActivePort";
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!std::filesystem::exists(portFile)) {
      // The wait doubles as the polling delay and as the check for an early exit. The 90-second
      // cap matters only for a process that stays alive without opening its port.
      if (process_->wait(std::chrono::milliseconds(50))) {
        error_ = "chromium exited: " + process_->drainStderr();
        return;
      }
      if (std::chrono::steady_clock::now() > cap) {
        error_ = "chromium never opened DevTools";
        return;
      }
    }
    std::ifstream in(portFile);
    int port = 0;
    // The file can exist before its content is written, so reading is repeated for up to about two
    // seconds. clear() is needed because a failed read leaves the stream in an error state in
    // which later reads fail too. If no number ever appears, the port stays 0 and connectToPage()
    // fails.
    for (int tries = 0; tries < 100 && !(in >> port); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      in.clear();
      in.seekg(0);
    }
    port_ = static_cast<std::uint16_t>(port);
    if (!connectToPage()) return;
    ok_ = true;
  }

  // Runs after a failed set-up as well, since the constructor returns early instead of throwing;
  // hence the checks for each part. The profile is removed last because a running Chromium would
  // still be writing to it. Errors are swallowed here, as a destructor must not throw.
  ~HeadlessChromium() {
    if (socket_) {
      boost::beast::error_code ignored;
      socket_->close(boost::beast::websocket::close_code::normal, ignored);
    }
    if (process_) {
      process_->signal(SIGTERM);
      // Chromium gets ten seconds to end by itself before it is killed; the wait that follows
      // covers the time the kill takes.
      if (!process_->wait(std::chrono::seconds(10))) process_->signal(SIGKILL);
      process_->wait(std::chrono::seconds(5));
    }
    std::error_code ignored;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Sends one DevTools command and returns its "result" object; nullopt (and
  // error()) when Chromium answered with an error or went away.
  std::optional<protocol::JsonValue> call(const std::string& method, const std::string& paramsJson = "{}") {
    // Requires ok(): without a finished set-up socket_ is null. Numbers start at 1 and are not
    // reused, so an answer can be matched to its command.
    const int id = ++nextId_;
    // paramsJson is inserted as it stands and must already be a valid JSON object. Free text has
    // to be escaped first, as evaluate() and navigate() do with JsonWriter.
    const std::string message =
        "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + paramsJson + "}";
    boost::beast::error_code ec;
    socket_->write(boost::asio::buffer(message), ec);
    if (ec) {
      error_ = "DevTools write: " + ec.message();
      return std::nullopt;
    }
    for (;;) {
      // A fresh buffer for each round, because read() appends and the next message would otherwise
      // follow the previous one in the same text.
      boost::beast::flat_buffer buffer;
      socket_->read(buffer, ec);
      if (ec) {
        error_ = "DevTools read: " + ec.message();
        return std::nullopt;
      }
      auto parsed = protocol::parseJson(boost::beast::buffers_to_string(buffer.data()));
      if (!parsed.value) continue;
      const auto* answerId = parsed.value->find("id");
      // Events carry no id and are discarded. After sending command 3, for example, a page event
      // is skipped and reading goes on until id 3 arrives.
      if (!answerId || answerId->asInt64() != id) continue;  // an event
      if (const auto* failure = parsed.value->find("error")) {
        const auto* text = failure->find("message");
        error_ = method + ": " + (text ? text->text : std::string("error"));
        return std::nullopt;
      }
      const auto* result = parsed.value->find("result");
      // A missing result still counts as success and gives an empty value, so nullopt keeps
      // meaning failure.
      return result ? *result : protocol::JsonValue{};
    }
  }

  // Evaluates `expression` in the page, awaiting a promise; the value as
  // JSON-compatible text (strings unquoted), or nullopt on an exception.
  std::optional<std::string> evaluate(const std::string& expression) {
    protocol::JsonWriter params;
    params.beginObject();
    params.key("expression");
    params.string(expression);
    params.key("awaitPromise");
    params.boolean(true);
    // Without this, objects would come back as remote handles instead of their contents.
    params.key("returnByValue");
    params.boolean(true);
    params.key("userGesture");
    params.boolean(true);
    params.endObject();
    auto result = call("Runtime.evaluate", params.text());
    if (!result) return std::nullopt;
    // A script that throws is a successful command for DevTools, so call() does not catch it. The
    // exception's description is preferred, then the general text.
    if (const auto* exception = result->find("exceptionDetails")) {
      const auto* description = exception->find("exception") ? exception->find("exception")->find("description")
                                                             : nullptr;
      const auto* text = exception->find("text");
      error_ = "script: " + (description ? description->text : text ? text->text : std::string("exception"));
      return std::nullopt;
    }
    const auto* value = result->find("result") ? result->find("result")->find("value") : nullptr;
    // An expression that yields undefined has no value field and gives an empty string, not
    // nullopt.
    if (!value) return std::string();
    if (value->kind == protocol::JsonValue::Kind::boolean) return std::string(value->boolean ? "true" : "false");
    return value->text;
  }

  // True means that Chromium answered the command, not that the page has finished loading. Callers
  // that need the loaded page have to wait for it, for instance through evaluate().
  bool navigate(const std::string& url) {
    protocol::JsonWriter params;
    params.beginObject();
    params.key("url");
    params.string(url);
    params.endObject();
    return call("Page.navigate", params.text()).has_value();
  }

  // A PNG of the page's area (CSS pixels) at `scale`, base64 as DevTools
  // sends it.
  std::optional<std::string> screenshot(double x, double y, double width, double height, double scale) {
    // std::to_string writes plain decimals, such as 1.500000 for 1.5, which JSON accepts. The
    // numbers must be finite, as JSON has no form for infinity or NaN.
    const std::string params = "{\"format\":\"png\",\"clip\":{\"x\":" + std::to_string(x) + ",\"y\":" +
                               std::to_string(y) + ",\"width\":" + std::to_string(width) + ",\"height\":" +
                               std::to_string(height) + ",\"scale\":" + std::to_string(scale) + "}}";
    auto result = call("Page.captureScreenshot", params);
    if (!result || !result->find("data")) return std::nullopt;
    return result->find("data")->text;
  }

 private:
  bool connectToPage() {
    namespace http = boost::beast::http;
    using tcp = boost::asio::ip::tcp;
    boost::beast::error_code ec;
    // The page target Chromium opened for about:blank.
    std::string list;
    // The port may answer before the page is listed, so the list is fetched again until it
    // mentions one. Each attempt uses a new socket, and a refused connection waits 100 ms, about
    // five seconds over all 50 attempts.
    for (int attempt = 0; attempt < 50 && list.find("\"page\"") == std::string::npos; ++attempt) {
      tcp::socket socket(io_);
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      http::request<http::empty_body> request{http::verb::get, "/json/list", 11};
      request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
      http::write(socket, request, ec);
      boost::beast::flat_buffer buffer;
      http::response<http::string_body> response;
      http::read(socket, buffer, response, ec);
      list = response.body();
    }
    auto parsed = protocol::parseJson(list);
    std::string wsURL;
    if (parsed.value) {
      for (const auto& target : parsed.value->items) {
        const auto* type = target.find("type");
        const auto* url = target.find("webSocketDebuggerUrl");
        if (type && type->text == "page" && url) {
          wsURL = url->text;
          break;
        }
      }
    }
    const std::string prefix = "ws://127.0.0.1:" + std::to_string(port_);
    // Also catches an empty address when no page was found. Past the prefix only the path remains,
    // and that is what the handshake needs.
    if (wsURL.rfind(prefix, 0) != 0) {
      error_ = "no page target in " + list;
      return false;
    }
    socket_ = std::make_unique<boost::beast::websocket::stream<tcp::socket>>(io_);
    socket_->next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) {
      error_ = "DevTools connect: " + ec.message();
      return false;
    }
    // Raised above Beast's default of 16 MiB, since a screenshot arrives as a single base64
    // message and a larger one would end the connection.
    socket_->read_message_max(64 * 1024 * 1024);
    socket_->handshake("127.0.0.1:" + std::to_string(port_), wsURL.substr(prefix.size()), ec);
    if (ec) {
      error_ = "DevTools handshake: " + ec.message();
      return false;
    }
    return true;
  }

  // Declared before socket_ so that it is destroyed after it; the socket must not outlive its
  // context. It is never run, as all the operations here are synchronous.
  boost::asio::io_context io_;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> socket_;
  std::string profile_;
  std::string error_;
  std::uint16_t port_ = 0;
  int nextId_ = 0;
  // Set only as the last step of the constructor, so true implies a connected socket at that
  // point.
  bool ok_ = false;
};

}  // namespace corvane::testing
