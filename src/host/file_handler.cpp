/*
 * Hands a session's file messages and upload packets to a FileTransferService that is built in
 * sessionStarted and dropped in teardown. Each handler takes its own shared copy of the pointer
 * through service(), so the work runs outside the lock and a teardown on another queue can't
 * destroy the service in the middle of a call. While there is no service, messages and packets are
 * dropped without a reply.
 */
#include "host/file_handler.hpp"

#include <utility>

#include "files/file_transfer_service.hpp"
#include "host/client_session.hpp"
#include "host/remote_server.hpp"

namespace corvane::host {

namespace client = protocol::client;

void FileHandler::sessionStarted(RemoteServer& server) {
  const auto& environment = server.environment();
  if (!environment.files.homeFiles || !environment.runtime) return;
  // Both callbacks hold the session weakly and do nothing once it is gone.
  std::weak_ptr<ClientSession> weak = session_.weak_from_this();
  // The session owns this handler and through it the service, so strong session pointers in these
  // callbacks could keep the session alive through its own member.
  auto service = files::FileTransferService::create(
      *environment.runtime, environment.files.homeFiles, environment.files.fileRevealer,
      [weak](protocol::ServerMessage message) {
        if (auto session = weak.lock()) session->channel().send(std::move(message));
      },
      [weak](std::uint8_t kind, base::SharedBuffer payload, files::FileTransferService::PacketCompletion done) {
        if (auto session = weak.lock()) {
          session->channel().sendPacket(kind, std::move(payload), std::move(done));
        } else if (done) {
          // A packet that can't be sent still completes, with false, so the sender isn't left
          // waiting for it.
          done(false);
        }
      });
  // The service is built before the lock is taken; the lock covers just the pointer, which
  // handlePacket may be reading on the channel's queue.
  std::lock_guard lock(mutex_);
  service_ = std::move(service);
}

std::shared_ptr<files::FileTransferService> FileHandler::service() const {
  std::lock_guard lock(mutex_);
  return service_;
}

void FileHandler::handle(const client::ListFiles& message, RemoteServer&) {
  if (auto files = service()) files->list(message.path);
}

void FileHandler::handle(const client::RequestFile& message, RemoteServer&) {
  if (auto files = service()) files->requestFile(message.path, message.transferID, session_.channel().isRemote());
}

void FileHandler::handle(const client::StartFileUpload& message, RemoteServer&) {
  if (auto files = service()) {
    files->startUpload(message.transferID, message.fileName, message.totalBytes, session_.channel().isRemote());
  }
}

void FileHandler::handle(const client::FinishFileUpload& message, RemoteServer&) {
  if (auto files = service()) files->finishUpload(message.transferID);
}

void FileHandler::handle(const client::FileChunkAck& message, RemoteServer&) {
  if (auto files = service()) files->acknowledgeDownload(message.transferID, message.receivedBytes);
}

void FileHandler::handle(const client::CancelFileTransfer& message, RemoteServer&) {
  if (auto files = service()) files->cancel(message.transferID);
}

void FileHandler::handle(const client::RevealFileOnMac& message, RemoteServer&) {
  if (auto files = service()) files->reveal(message.path);
}

void FileHandler::handlePacket(std::uint8_t kind, const base::SharedBuffer& payload) {
  if (auto files = service()) files->handlePacket(kind, payload);
}

void FileHandler::teardown(RemoteServer&) {
  std::shared_ptr<files::FileTransferService> files;
  {
    // Once the pointer is moved out, service() returns null and later chunks are dropped.
    // cancelAll runs after the lock is released, because the mutex isn't recursive and a call back
    // into service() would deadlock. A second teardown finds null and does nothing.
    std::lock_guard lock(mutex_);
    files = std::move(service_);
  }
  if (files) files->cancelAll();
}

}  // namespace corvane::host
