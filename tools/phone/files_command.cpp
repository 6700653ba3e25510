// corvane-phone files: the phone app's file browser from a terminal. Lists a
// folder of the helper's home, downloads a file or uploads one into its
// Downloads, paced as the phone app paces them: a download is acknowledged
// chunk by chunk, an upload keeps at most 256 KiB unacknowledged. The
// result (fileList, the completion or fileTransferError) is written to
// standard output as one JSON line; a progress bar goes to standard error
// when that is a terminal.

#include <cstdio>
#include <string>

#include "file_client.hpp"
#include "phone_command.hpp"
#include "phone_link.hpp"
#include "platform/linux/asio/asio_runtime.hpp"
#include "protocol/json_codec.hpp"

namespace corvane::phone {

namespace {

constexpr const char* kUsage = "files list [PATH] | files get PATH --out FILE | files put FILE [--name NAME]";

void writeLine(const protocol::ServerMessage& message) {
  if (auto text = protocol::encodeServerMessage(message)) {
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

int runFiles(const GlobalOptions& global, const std::vector<std::string>& arguments) {
  auto usage = [] {
    printError(std::string("usage: corvane-phone --url URL ") + kUsage);
    return kExitUsage;
  };
  if (arguments.empty()) return usage();
  auto options = linkOptionsFrom(global);
  if (!options) return kExitUsage;

  platform::asio::AsioRuntime runtime;
  const std::string& verb = arguments[0];
  std::shared_ptr<FileClient> session;
  if (verb == "list" && arguments.size() <= 2) {
    session = std::make_shared<FileClient>(FileClient::Mode::list);
    if (arguments.size() == 2) session->remotePath = arguments[1];
  } else if (verb == "get" && arguments.size() == 4 && arguments[2] == "--out") {
    session = std::make_shared<FileClient>(FileClient::Mode::get);
    session->remotePath = arguments[1];
    session->localPath = arguments[3];
  } else if (verb == "put" && (arguments.size() == 2 || (arguments.size() == 4 && arguments[2] == "--name"))) {
    session = std::make_shared<FileClient>(FileClient::Mode::put);
    session->localPath = arguments[1];
    if (arguments.size() == 4) session->uploadName = arguments[3];
  } else {
    return usage();
  }
  if (!session->prepare()) return kExitUsage;
  session->onResult = writeLine;

  auto link = std::make_shared<PhoneLink>(runtime, runtime.mainQueue(), *options);
  session->attach(link);
  int closeCode = 0;
  link->onMessage = [session](protocol::ServerMessage message) { session->onMessage(message); };
  link->onPacket = [session](std::uint8_t kind, base::SharedBuffer payload) { session->onPacket(kind, payload); };
  link->onClose = [&](std::optional<transport::TransportError> error) {
    if (auto reason = closeReason(error)) printError(*reason);
    closeCode = exitCodeFor(error);
    runtime.stop();
  };
  link->start();
  runtime.run();
  link->onMessage = nullptr;
  link->onPacket = nullptr;
  session->detach();
  if (closeCode != 0) return closeCode;
  if (!session->isDone()) {
    printError("connection closed before the transfer ended");
    return kExitConnectionError;
  }
  return session->exitCode();
}

}  // namespace

static CommandRegistration registration{"files", kUsage, &runFiles};

}  // namespace corvane::phone
