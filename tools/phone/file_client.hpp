#pragma once

// One file transfer of the reference phone client, paced as the phone app
// paces it: a listing, a download acknowledged chunk by chunk, or an upload
// that keeps at most 256 KiB unacknowledged and finishes once everything was
// acknowledged. Driven by a PhoneLink; every member runs on the link's
// queue. Used by `corvane-phone files` and the file-transfer benchmark.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "phone_link.hpp"
#include "protocol/messages.hpp"

namespace corvane::phone {

inline constexpr int kExitTransferError = 4;

class FileClient : public std::enable_shared_from_this<FileClient> {
 public:
  enum class Mode { list, get, put };

  explicit FileClient(Mode mode) : mode_(mode) {}
  ~FileClient();
  FileClient(const FileClient&) = delete;
  FileClient& operator=(const FileClient&) = delete;

  std::string remotePath;  // list (empty: the start folder), get
  std::string localPath;   // get: written; put: read
  std::string uploadName;  // put (empty: the local file's name)
  bool showProgress = true;  // on standard error, when it is a terminal
  // The message that ended the transfer: fileList, fileDownloadFinish,
  // fileUploadComplete or fileTransferError.
  std::function<void(const protocol::ServerMessage&)> onResult;

  // Opens the local file; false (with the reason printed) when it cannot.
  bool prepare();
  void attach(const std::shared_ptr<PhoneLink>& link) { link_ = link; }
  void detach() { link_.reset(); }

  void onMessage(const protocol::ServerMessage& message);
  void onPacket(std::uint8_t kind, const base::SharedBuffer& payload);

  // A result arrived, or the transfer failed on this side.
  bool isDone() const { return done_; }
  int exitCode() const { return exitCode_; }

 private:
  void begin();
  void pump();
  void finish(int code);
  void reportProgress(std::int64_t done);

  Mode mode_;
  std::shared_ptr<PhoneLink> link_;
  base::Uuid transferID_ = base::Uuid::random();
  int fd_ = -1;
  std::int64_t total_ = 0;
  std::int64_t received_ = 0;
  std::int64_t sent_ = 0;
  std::int64_t acked_ = 0;
  bool begun_ = false;
  bool finishSent_ = false;
  bool done_ = false;
  int exitCode_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastShown_{};
};

}  // namespace corvane::phone
