#pragma once

// FileTransferService: the phone's view of the home folder. It lists folders
// (with the root folders offered as shortcuts), sends files in chunks with
// at most a window of unacknowledged bytes, and receives uploads into
// Downloads, written straight to a temporary file next to the destination
// and acknowledged every few chunks. Everything it touches goes through a
// platform::HomeFileSystem, which keeps every path inside home.
//
// One per control session, created by the session, which routes the file
// messages and the kind-8 packets here and calls cancelAll() when it closes.
// All state lives on the service's own serial queue, "pallimo.file-io"; the
// entry points may be called from any queue and only enqueue. sendMessage
// and sendPacket are called on that queue; packet completions hop back to
// it. Every queued closure holds the service weakly, except cancelAll, which
// must run even when the session lets go of the service right after.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/queue.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "platform/file_revealer.hpp"
#include "platform/home_file_system.hpp"
#include "protocol/messages.hpp"

namespace corvane::files {

inline constexpr std::size_t kDownloadChunkSize = 65'536;
// A download reads its next chunk only while no more than this is
// unacknowledged (four full chunks may be in flight).
inline constexpr std::int64_t kDownloadWindow = 262'143;
inline constexpr std::int64_t kUploadAckStep = 131'072;
inline constexpr std::int64_t kRelaySizeLimit = 104'857'600;
inline constexpr std::int64_t kLocalSizeLimit = 524'288'000;
// Transfer identifier (16 bytes) and offset (8 bytes) before the data.
inline constexpr std::size_t kChunkHeaderSize = 24;
// Spare room in front of a chunk for the channel's frame header, so the
// chunk reaches the socket without a copy.
inline constexpr std::size_t kChunkHeadroom = 5;

inline constexpr std::string_view kFolderInaccessible = "That folder isn't accessible.";
inline constexpr std::string_view kFolderNotFound = "Folder not found.";
inline constexpr std::string_view kFileInaccessible = "That file isn't accessible.";
inline constexpr std::string_view kFolderDownload = "Folders and app bundles can't be downloaded directly.";
inline constexpr std::string_view kFileEmpty = "File is empty.";
inline constexpr std::string_view kCreateFailed = "Couldn't create file in Downloads.";
inline constexpr std::string_view kOutOfOrder = "Upload out of order.";
inline constexpr std::string_view kExceeded = "Upload exceeded expected size.";
inline constexpr std::string_view kIncomplete = "Upload incomplete.";
// Completes "Read failed: " when a file ends before the size announced.
inline constexpr std::string_view kFileShrank = "The file got shorter while it was being sent.";

// Largest file each transport may move.
struct SizeLimits {
  std::int64_t remote = kRelaySizeLimit;
  std::int64_t local = kLocalSizeLimit;
};

class FileTransferService : public std::enable_shared_from_this<FileTransferService> {
  struct ConstructionToken {
    explicit ConstructionToken() = default;
  };

 public:
  using SendMessage = std::function<void(protocol::ServerMessage)>;
  using PacketCompletion = std::function<void(bool accepted)>;
  using SendPacket = std::function<void(std::uint8_t kind, base::SharedBuffer payload, PacketCompletion completion)>;

  static std::shared_ptr<FileTransferService> create(base::Runtime& runtime,
                                                     std::shared_ptr<platform::HomeFileSystem> files,
                                                     std::shared_ptr<platform::FileRevealer> revealer,
                                                     SendMessage sendMessage, SendPacket sendPacket,
                                                     SizeLimits limits = {});

  FileTransferService(ConstructionToken, base::Runtime& runtime, std::shared_ptr<platform::HomeFileSystem> files,
                      std::shared_ptr<platform::FileRevealer> revealer, SendMessage sendMessage,
                      SendPacket sendPacket, SizeLimits limits);
  ~FileTransferService();

  FileTransferService(const FileTransferService&) = delete;
  FileTransferService& operator=(const FileTransferService&) = delete;

  // --- Entry points, any queue -------------------------------------------
  void list(std::optional<std::string> path);
  void requestFile(std::string path, base::Uuid transferID, bool isRemote);
  void startUpload(base::Uuid transferID, std::string fileName, std::int64_t totalBytes, bool isRemote);
  // A packet from the channel: kind 8 with at least the chunk header is
  // parsed here and written on the file queue; anything else is ignored.
  void handlePacket(std::uint8_t kind, base::SharedBuffer payload);
  void finishUpload(base::Uuid transferID);
  void acknowledgeDownload(base::Uuid transferID, std::int64_t receivedBytes);
  void cancel(base::Uuid transferID);
  void reveal(std::string path);
  // Every transfer ends: handles closed, temporary files removed.
  void cancelAll();

  const base::QueuePtr& fileQueue() const { return fileQueue_; }
  // File queue only (tests).
  std::size_t uploadCount() const { return uploads_.size(); }
  std::size_t downloadCount() const { return downloads_.size(); }

 private:
  struct ActiveUpload {
    base::Uuid transferID;
    std::string fileName;
    std::int64_t expectedBytes = 0;
    std::int64_t receivedBytes = 0;
    std::int64_t bytesSinceAck = 0;
    std::string finalPath;
    std::unique_ptr<platform::TemporaryFile> file;
  };
  struct ActiveDownload {
    base::Uuid transferID;
    std::int64_t totalBytes = 0;
    std::int64_t sentBytes = 0;
    std::int64_t ackedBytes = 0;
    bool finished = false;
    std::uint64_t serial = 0;  // tells a later download with the same identifier apart
    std::unique_ptr<platform::ReadableFile> file;
  };

  // File queue.
  template <class F>
  void enqueue(F work);
  std::optional<platform::ResolvedPath> resolvePath(const std::optional<std::string>& path);
  bool isInsideHome(std::string_view path) const;
  std::string downloadsFolder();
  std::int64_t limitFor(bool isRemote) const { return isRemote ? limits_.remote : limits_.local; }

  void runList(const std::optional<std::string>& path);
  void runRequestFile(const std::string& path, const base::Uuid& transferID, bool isRemote);
  void pump(const base::Uuid& transferID);
  void onChunkSent(const base::Uuid& transferID, std::uint64_t serial, bool last, bool accepted);
  void runStartUpload(const base::Uuid& transferID, const std::string& fileName, std::int64_t totalBytes,
                      bool isRemote);
  void runChunk(const base::Uuid& transferID, std::int64_t offset, const base::SharedBuffer& payload);
  void runFinishUpload(const base::Uuid& transferID);
  void failUpload(const base::Uuid& transferID, std::string message);
  void failDownload(const base::Uuid& transferID, std::string message);
  void runCancel(const base::Uuid& transferID);
  void runReveal(const std::string& path);
  void send(protocol::ServerMessage message);
  void sendError(std::optional<base::Uuid> transferID, std::string message);

  const base::QueuePtr fileQueue_;
  const std::shared_ptr<platform::HomeFileSystem> files_;
  const std::shared_ptr<platform::FileRevealer> revealer_;
  const SendMessage sendMessage_;
  const SendPacket sendPacket_;
  const SizeLimits limits_;
  const std::string homePath_;

  std::map<base::Uuid, ActiveUpload> uploads_;
  std::map<base::Uuid, ActiveDownload> downloads_;
  std::uint64_t nextSerial_ = 0;
};

}  // namespace corvane::files
