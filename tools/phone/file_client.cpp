/*
 * Carries out one listing, download or upload over an attached link. Call prepare first, then
 * attach the link before messages arrive, since the replies are sent through it. The welcome
 * message triggers the opening request; after that a download advances in onPacket, which writes
 * and acknowledges each chunk, and an upload advances in onMessage, where each acknowledgement
 * lets pump send more. Once running, success and failure alike end in finish, which fixes the exit
 * code and closes the channel.
 */
#include "file_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace corvane::phone {

namespace {

namespace client = protocol::client;
namespace server = protocol::server;

constexpr std::size_t kChunkSize = 65'536;
// One less than four chunks, because pump compares with <=. With nothing acknowledged, chunks go
// out at 0, 65,536, 131,072 and 196,608; then 262,144 bytes are outstanding and the loop stops.
constexpr std::int64_t kUploadWindow = 262'143;
// Room for the channel's frame header in front of each chunk.
constexpr std::size_t kHeadroom = 5;
// Sixteen bytes of transfer identifier followed by the eight-byte file offset.
constexpr std::size_t kChunkHeader = 24;

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

FileClient::~FileClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileClient::prepare() {
  if (mode_ == Mode::get) {
    // An existing file is emptied here, before anything has been requested from the helper.
    fd_ = ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      printError("cannot write " + localPath);
      return false;
    }
  } else if (mode_ == Mode::put) {
    fd_ = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Opening a directory for reading can succeed, so the file type is checked as well.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      printError("cannot read " + localPath);
      return false;
    }
    // The size is fixed now and announced in StartFileUpload. Bytes appended later are not sent,
    // and a file that shrinks makes pump fail.
    total_ = st.st_size;
    if (uploadName.empty()) uploadName = baseName(localPath);
  }
  showProgress = showProgress && ::isatty(STDERR_FILENO) == 1;
  return true;
}

void FileClient::onMessage(const protocol::ServerMessage& message) {
  if (done_) return;
  // onResult runs before finish, so the caller sees the final message while the channel has not
  // yet been closed from here.
  auto result = [&](int code) {
    if (onResult) onResult(message);
    finish(code);
  };
  if (std::holds_alternative<server::Welcome>(message)) return begin();
  if (std::holds_alternative<server::FileList>(message) && mode_ == Mode::list) return result(0);
  if (const auto* error = std::get_if<server::FileTransferError>(&message)) {
    // A listing has no identifier of its own, so only an error without one belongs to it;
    // transfers need a matching identifier.
    const bool ours = mode_ == Mode::list ? !error->transferID : error->transferID == transferID_;
    if (ours) result(kExitTransferError);
    return;
  }
  if (const auto* start = std::get_if<server::FileDownloadStart>(&message); start && mode_ == Mode::get) {
    if (start->transferID == transferID_) total_ = start->totalBytes;
    return;
  }
  if (const auto* done = std::get_if<server::FileDownloadFinish>(&message); done && mode_ == Mode::get) {
    if (done->transferID != transferID_) return;
    if (received_ != total_) {
      printError("download ended after " + std::to_string(received_) + " of " + std::to_string(total_) + " bytes");
      return finish(kExitTransferError);
    }
    return result(0);
  }
  if (const auto* ack = std::get_if<server::FileChunkAck>(&message); ack && mode_ == Mode::put) {
    if (ack->transferID != transferID_) return;
    // A late or repeated acknowledgement with a smaller count cannot move progress back.
    acked_ = std::max(acked_, ack->receivedBytes);
    reportProgress(acked_);
    // An empty file gets here on an acknowledgement of 0 bytes, since 0 >= 0, and finishes without
    // sending a chunk. finishSent_ keeps further acknowledgements from sending the request again.
    if (acked_ >= total_) {
      if (!finishSent_) link_->channel().send(client::FinishFileUpload{transferID_});
      finishSent_ = true;
      return;
    }
    // The first acknowledgement is also what starts the data, as begin only announces the upload.
    return pump();
  }
  if (const auto* complete = std::get_if<server::FileUploadComplete>(&message); complete && mode_ == Mode::put) {
    if (complete->transferID == transferID_) result(0);
  }
}

void FileClient::onPacket(std::uint8_t kind, const base::SharedBuffer& payload) {
  if (mode_ != Mode::get || kind != 8 || payload.size() < kChunkHeader || done_) return;
  const auto& id = transferID_.bytes();
  if (!std::equal(id.begin(), id.end(), payload.data())) return;
  const auto offset = static_cast<std::int64_t>(base::getU64(payload.data() + 16));
  const auto data = payload.span().subspan(kChunkHeader);
  // Chunks must follow each other without gaps or overlap and stay within the announced total.
  // total_ is 0 until FileDownloadStart arrives, so data ahead of it is refused too.
  if (offset != received_ || received_ + static_cast<std::int64_t>(data.size()) > total_) {
    printError("chunk at offset " + std::to_string(offset) + " after " + std::to_string(received_) + " bytes");
    link_->channel().send(client::CancelFileTransfer{transferID_});
    return finish(kExitTransferError);
  }
  for (std::size_t written = 0; written < data.size();) {
    // write may take only part of the data or be interrupted by a signal, so the loop continues
    // from what was really written.
    const auto n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      printError("cannot write " + localPath);
      link_->channel().send(client::CancelFileTransfer{transferID_});
      return finish(kExitTransferError);
    }
    written += static_cast<std::size_t>(n);
  }
  received_ += static_cast<std::int64_t>(data.size());
  // Sent only after the whole chunk was written, and it reports the running total rather than this
  // chunk's size.
  link_->channel().send(client::FileChunkAck{transferID_, received_});
  reportProgress(received_);
}

void FileClient::begin() {
  // A second welcome must not request the same transfer again.
  if (begun_) return;
  begun_ = true;
  switch (mode_) {
    case Mode::list:
      link_->channel().send(client::ListFiles{remotePath.empty() ? std::nullopt : std::optional(remotePath)});
      break;
    case Mode::get:
      link_->channel().send(client::RequestFile{remotePath, transferID_});
      break;
    case Mode::put:
      link_->channel().send(client::StartFileUpload{transferID_, uploadName, total_});
      break;
  }
}

// Sends chunks while no more than the window is unacknowledged.
void FileClient::pump() {
  while (sent_ < total_ && sent_ - acked_ <= kUploadWindow) {
    const auto length = static_cast<std::size_t>(std::min<std::int64_t>(kChunkSize, total_ - sent_));
    base::Bytes storage(kHeadroom + kChunkHeader + length);
    std::uint8_t* header = storage.data() + kHeadroom;
    const auto& id = transferID_.bytes();
    std::copy(id.begin(), id.end(), header);
    base::putU64(header + 16, static_cast<std::uint64_t>(sent_));
    std::size_t got = 0;
    while (got < length) {
      // Reads at an explicit offset until the chunk is full. A result of 0 means the file ended
      // before the announced size, and the transfer is cancelled.
      const auto n = ::pread(fd_, header + kChunkHeader + got, length - got, sent_ + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        printError("cannot read " + localPath);
        link_->channel().send(client::CancelFileTransfer{transferID_});
        return finish(kExitTransferError);
      }
      got += static_cast<std::size_t>(n);
    }
    sent_ += static_cast<std::int64_t>(length);
    link_->channel().sendPacket(8, base::SharedBuffer::withHeadroom(std::move(storage), kHeadroom), nullptr);
  }
}

void FileClient::finish(int code) {
  if (done_) return;
  // Set before the channel is closed, so messages or packets that still arrive are ignored and the
  // first exit code stands.
  done_ = true;
  exitCode_ = code;
  if (showProgress && (mode_ != Mode::list)) std::fputc('\n', stderr);
  if (link_) link_->channel().close();
}

void FileClient::reportProgress(std::int64_t done) {
  if (!showProgress || total_ <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  // Redraws at most every 100 ms, but the final state is always shown so that the bar ends at
  // 100%.
  if (done < total_ && now - lastShown_ < std::chrono::milliseconds(100)) return;
  lastShown_ = now;
  const double fraction = static_cast<double>(done) / static_cast<double>(total_);
  const double seconds = std::chrono::duration<double>(now - started_).count();
  // The bar is 30 characters wide: half of the bytes fills 15 of them.
  const auto filled = static_cast<std::size_t>(fraction * 30);
  std::fprintf(stderr, "\r[%-30s] %3d%% %8.1f MB/s", std::string(filled, '#').c_str(),
               static_cast<int>(fraction * 100), seconds > 0 ? static_cast<double>(done) / seconds / 1e6 : 0.0);
}

}  // namespace corvane::phone
