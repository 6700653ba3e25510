#pragma once

// FileHandler: a control session's file browsing and transfers. The
// FileTransferService (one per control session, created when the session
// says hello) plugs in here; until then every entry below is an empty, marked
// place for it, so that the feature touches this file pair only.
//
// Main queue, except handlePacket (upload chunks), which runs on the
// channel's queue. A member of its ClientSession.

#include <cstdint>

#include "base/bytes.hpp"
#include "protocol/messages.hpp"

namespace corvane::host {

class ClientSession;
class RemoteServer;

class FileHandler {
 public:
  explicit FileHandler(ClientSession& session) : session_(session) {}

  // A control session said hello: the session's file-transfer service is
  // created here. [file transfer]
  void sessionStarted(RemoteServer&) {}

  // [file transfer] Each entry forwards to the file-transfer service.
  void handle(const protocol::client::ListFiles&, RemoteServer&) {}
  void handle(const protocol::client::RequestFile&, RemoteServer&) {}
  void handle(const protocol::client::StartFileUpload&, RemoteServer&) {}
  void handle(const protocol::client::FinishFileUpload&, RemoteServer&) {}
  void handle(const protocol::client::FileChunkAck&, RemoteServer&) {}
  void handle(const protocol::client::CancelFileTransfer&, RemoteServer&) {}
  void handle(const protocol::client::RevealFileOnMac&, RemoteServer&) {}

  // Upload chunks (kind 8) of a control session, on the channel's queue; the
  // file-transfer service moves the work to its own queue. [file transfer]
  void handlePacket(std::uint8_t kind, const base::SharedBuffer& payload) {
    (void)kind;
    (void)payload;
  }

  // The control session closed: its transfers are cancelled here. [file
  // transfer]
  void teardown(RemoteServer&) {}

 private:
  [[maybe_unused]] ClientSession& session_;
};

}  // namespace corvane::host
