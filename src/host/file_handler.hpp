#pragma once

// FileHandler: a control session's file browsing and transfers. It creates
// the session's FileTransferService when the session says hello (when this
// build has a home folder to offer), forwards the file messages and the
// kind-8 packets to it, and cancels every transfer when the session closes.
//
// Main queue, except handlePacket (upload chunks), which runs on the
// channel's queue; the service pointer they share is guarded by a lock. A
// member of its ClientSession.

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/bytes.hpp"
#include "protocol/messages.hpp"

namespace corvane::files {
class FileTransferService;
}

namespace corvane::host {

class ClientSession;
class RemoteServer;

class FileHandler {
 public:
  explicit FileHandler(ClientSession& session) : session_(session) {}

  // A control session said hello: its file-transfer service is created.
  void sessionStarted(RemoteServer& server);

  void handle(const protocol::client::ListFiles& message, RemoteServer&);
  void handle(const protocol::client::RequestFile& message, RemoteServer&);
  void handle(const protocol::client::StartFileUpload& message, RemoteServer&);
  void handle(const protocol::client::FinishFileUpload& message, RemoteServer&);
  void handle(const protocol::client::FileChunkAck& message, RemoteServer&);
  void handle(const protocol::client::CancelFileTransfer& message, RemoteServer&);
  void handle(const protocol::client::RevealFileOnMac& message, RemoteServer&);

  // Upload chunks (kind 8) of a control session, on the channel's queue; the
  // file-transfer service moves the work to its own queue.
  void handlePacket(std::uint8_t kind, const base::SharedBuffer& payload);

  // The control session closed: every transfer is cancelled (temporary
  // files removed) and the service let go.
  void teardown(RemoteServer&);

 private:
  std::shared_ptr<files::FileTransferService> service() const;

  ClientSession& session_;
  mutable std::mutex mutex_;
  std::shared_ptr<files::FileTransferService> service_;
};

}  // namespace corvane::host
