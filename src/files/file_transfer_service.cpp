/*
 * Answers the phone's file requests by packing each into a closure for one serial queue, where the
 * work is done, so the maps of running uploads and downloads need no lock. A download drives
 * itself: pump sends chunks until the window is full, goes on when an acknowledgement arrives, and
 * the entry goes once the last chunk is accepted. An upload is driven from outside: a start,
 * chunks in strict offset order, then a finish that commits the temporary file under a free name.
 * Requested paths go through resolvePath first, and a failed transfer is dropped from its map
 * before the error is sent.
 */
#include "files/file_transfer_service.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "files/file_names.hpp"
#include "protocol/packet_kind.hpp"

namespace corvane::files {

namespace {

namespace server = protocol::server;
using platform::FileKind;

// Names are tried this many times for a free destination before giving up.
constexpr int kMaxNameCandidates = 10'000;

// "/docs/a.txt" gives "a.txt"; a path without a slash comes back whole, and one that ends in a
// slash gives an empty string.
std::string lastComponent(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "/docs/a.txt" gives "/docs", while "/docs" gives "/", because cutting at a slash in first place
// would leave nothing.
std::string parentPath(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Folders first, by name; then files, newest first, files of the same or
// of no date by name (undated after dated, which keeps the order total).
bool listsBefore(const protocol::RemoteFileItem& a, const protocol::RemoteFileItem& b) {
  if (a.isDirectory != b.isDirectory) return a.isDirectory;
  if (!a.isDirectory) {
    // -1e300 lies far below any real time, so a dated file beats an undated one, and two undated
    // files compare equal here and fall through to the names.
    const double da = a.modifiedAt ? a.modifiedAt->secondsSince1970 : -1e300;
    const double db = b.modifiedAt ? b.modifiedAt->secondsSince1970 : -1e300;
    if (da != db) return da > db;
  }
  return compareNames(a.name, b.name) < 0;
}

}  // namespace

// The closures need weak_from_this, which works only on an object owned by a shared_ptr. The token
// is a private type, so outside code has to come through here although make_shared needs a public
// constructor.
std::shared_ptr<FileTransferService> FileTransferService::create(base::Runtime& runtime,
                                                                 std::shared_ptr<platform::HomeFileSystem> files,
                                                                 std::shared_ptr<platform::FileRevealer> revealer,
                                                                 SendMessage sendMessage, SendPacket sendPacket,
                                                                 SizeLimits limits) {
  return std::make_shared<FileTransferService>(ConstructionToken{}, runtime, std::move(files), std::move(revealer),
                                               std::move(sendMessage), std::move(sendPacket), limits);
}

// homePath_ is read through the member files_, not the parameter, which has been moved from by
// then. This relies on files_ being declared before homePath_ in the class. files must not be
// null; revealer may be, as runReveal checks it.
FileTransferService::FileTransferService(ConstructionToken, base::Runtime& runtime,
                                         std::shared_ptr<platform::HomeFileSystem> files,
                                         std::shared_ptr<platform::FileRevealer> revealer, SendMessage sendMessage,
                                         SendPacket sendPacket, SizeLimits limits)
    : fileQueue_(runtime.makeQueue("pallimo.file-io")),
      files_(std::move(files)),
      revealer_(std::move(revealer)),
      sendMessage_(std::move(sendMessage)),
      sendPacket_(std::move(sendPacket)),
      limits_(limits),
      homePath_(files_->homePath()) {}

// Temporary files of transfers still running are removed by their own
// destructors.
FileTransferService::~FileTransferService() = default;

template <class F>
void FileTransferService::enqueue(F work) {
  // The locked pointer keeps the service alive until the work returns, so the work can use a plain
  // reference. Work still queued when the service has gone is dropped without a reply.
  fileQueue_->async([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

// --- Entry points ------------------------------------------------------------------

void FileTransferService::list(std::optional<std::string> path) {
  enqueue([path = std::move(path)](FileTransferService& self) { self.runList(path); });
}

void FileTransferService::requestFile(std::string path, base::Uuid transferID, bool isRemote) {
  enqueue([path = std::move(path), transferID, isRemote](FileTransferService& self) {
    self.runRequestFile(path, transferID, isRemote);
  });
}

void FileTransferService::startUpload(base::Uuid transferID, std::string fileName, std::int64_t totalBytes,
                                      bool isRemote) {
  enqueue([transferID, fileName = std::move(fileName), totalBytes, isRemote](FileTransferService& self) {
    self.runStartUpload(transferID, fileName, totalBytes, isRemote);
  });
}

// Reads only the payload, no service state, so it can run on the caller's queue. The identifier is
// in bytes 0 to 15 and the offset in 16 to 23; runChunk gets the whole buffer and skips these 24
// bytes itself. The serial queue keeps chunks in the order they were handed in, which runChunk's
// offset check depends on.
void FileTransferService::handlePacket(std::uint8_t kind, base::SharedBuffer payload) {
  if (kind != static_cast<std::uint8_t>(protocol::PacketKind::fileChunk) || payload.size() < kChunkHeaderSize) return;
  std::array<std::uint8_t, 16> id{};
  std::copy_n(payload.data(), id.size(), id.begin());
  // An offset too large for the signed type turns negative, which can never equal a received
  // count, so runChunk fails that upload as out of order.
  const auto offset = static_cast<std::int64_t>(base::getU64(payload.data() + 16));
  enqueue([transferID = base::Uuid(id), offset, payload = std::move(payload)](FileTransferService& self) {
    self.runChunk(transferID, offset, payload);
  });
}

// Runs on the same queue as the chunks, so chunks handed in before this call are written before
// the upload is judged complete.
void FileTransferService::finishUpload(base::Uuid transferID) {
  enqueue([transferID](FileTransferService& self) { self.runFinishUpload(transferID); });
}

void FileTransferService::acknowledgeDownload(base::Uuid transferID, std::int64_t receivedBytes) {
  enqueue([transferID, receivedBytes](FileTransferService& self) {
    auto it = self.downloads_.find(transferID);
    if (it == self.downloads_.end()) return;
    // The count never goes back: after 131072, a late acknowledgement of 65536 changes nothing.
    // Pumping afterwards is what restarts a download that stopped at a full window.
    it->second.ackedBytes = std::max(it->second.ackedBytes, receivedBytes);
    self.pump(transferID);
  });
}

void FileTransferService::cancel(base::Uuid transferID) {
  enqueue([transferID](FileTransferService& self) { self.runCancel(transferID); });
}

void FileTransferService::reveal(std::string path) {
  enqueue([path = std::move(path)](FileTransferService& self) { self.runReveal(path); });
}

void FileTransferService::cancelAll() {
  // Work queued earlier still runs first, so a transfer it starts is cleared here too. Completions
  // that arrive later find no entry and do nothing.
  fileQueue_->async([self = shared_from_this()] {
    for (auto& [id, upload] : self->uploads_) upload.file->discard();
    self->uploads_.clear();
    self->downloads_.clear();
  });
}

// --- Paths -------------------------------------------------------------------------

bool FileTransferService::isInsideHome(std::string_view path) const {
  // A plain text comparison, so the path must already be resolved; ".." or a link would not be
  // noticed here. The slash added to the prefix keeps a sibling out: with home "/home/me",
  // "/home/me/a" passes and "/home/mega" does not.
  if (path == homePath_) return true;
  const std::string prefix = homePath_.ends_with('/') ? homePath_ : homePath_ + "/";
  return path.starts_with(prefix);
}

// An empty result means the path was refused or could not be resolved. A value may still carry no
// info, so callers check info before they use it. An empty string counts as no path.
std::optional<platform::ResolvedPath> FileTransferService::resolvePath(const std::optional<std::string>& path) {
  if (path && !path->empty()) {
    auto resolved = files_->resolve(*path);
    if (!resolved || !isInsideHome(resolved->path)) return std::nullopt;
    return std::move(resolved.value());
  }
  // No path: Downloads when it is there, else home.
  const auto downloads = files_->standardFolderPath(platform::StandardFolder::downloads)
                             .value_or(homePath_ + "/Downloads");
  // Info is required here, unlike for a path the caller named, so that a Downloads folder without
  // it leads on to home instead of an error.
  if (auto resolved = files_->resolve(downloads); resolved && resolved->info && isInsideHome(resolved->path)) {
    return std::move(resolved.value());
  }
  auto home = files_->resolve(homePath_);
  if (!home) return std::nullopt;
  return std::move(home.value());
}

// The folder uploads go to, created when missing. A Downloads folder the
// user keeps outside home is not ours to write to; uploads then go to the
// usual place inside home.
std::string FileTransferService::downloadsFolder() {
  std::string folder = homePath_ + "/Downloads";
  if (auto configured = files_->standardFolderPath(platform::StandardFolder::downloads)) {
    if (auto resolved = files_->resolve(*configured); resolved && isInsideHome(resolved->path)) {
      folder = resolved->path;
    }
  }
  (void)files_->createDirectories(folder);
  // Resolved once more because the folder may have been created just now, and the upload should
  // use its resolved path. The result of the creation is ignored; a folder that can't be used
  // shows when runStartUpload creates its temporary file in it.
  if (auto resolved = files_->resolve(folder)) return resolved->path;
  return folder;
}

// --- Listing -----------------------------------------------------------------------

void FileTransferService::runList(const std::optional<std::string>& path) {
  auto folder = resolvePath(path);
  // Listing errors carry no transfer identifier, as no transfer is involved.
  if (!folder) return sendError(std::nullopt, std::string(kFolderInaccessible));
  if (!folder->info || folder->info->kind != FileKind::directory) {
    return sendError(std::nullopt, std::string(kFolderNotFound));
  }
  auto listing = files_->list(folder->path);
  if (!listing) {
    return sendError(std::nullopt, "Couldn't open " + lastComponent(folder->path) + ": " + listing.error().description);
  }

  server::FileList reply;
  reply.path = listing->path;
  for (const auto& entry : listing->entries) {
    // Hidden entries are left out, which also hides the temporary files of running uploads, since
    // their names start with a dot.
    if (entry.name.starts_with('.')) continue;
    // The place an entry resolves to decides, not where it is listed: a link in home that leads
    // outside is left out. For a link that stays inside, the item shows the link's name with the
    // path of its target.
    if (!entry.resolvedPath || !isInsideHome(*entry.resolvedPath)) continue;
    protocol::RemoteFileItem item;
    item.name = entry.name;
    item.path = *entry.resolvedPath;
    // An entry without info is still listed, with the item's default values.
    if (entry.info) {
      item.isDirectory = entry.info->kind == FileKind::directory;
      item.size = entry.info->kind == FileKind::regular ? entry.info->size : 0;
      item.modifiedAt = entry.info->modifiedAt;
    }
    reply.items.push_back(std::move(item));
  }
  std::stable_sort(reply.items.begin(), reply.items.end(), listsBefore);

  const bool isHome = reply.path == homePath_;
  if (!isHome) {
    const std::string parent = parentPath(reply.path);
    // Home's own parent is never offered, so going up from folder to folder ends at home.
    if (isInsideHome(parent)) reply.parentPath = parent;
  }
  reply.displayName = isHome ? "Home" : lastComponent(reply.path);

  const std::pair<const char*, std::optional<platform::StandardFolder>> roots[] = {
      {"Downloads", platform::StandardFolder::downloads},
      {"Desktop", platform::StandardFolder::desktop},
      {"Documents", platform::StandardFolder::documents},
      {"Home", std::nullopt},
  };
  for (const auto& [name, kind] : roots) {
    const std::string where = kind ? files_->standardFolderPath(*kind).value_or(homePath_) : homePath_;
    auto resolved = files_->resolve(where);
    if (!resolved || !isInsideHome(resolved->path)) continue;
    if (!resolved->info || resolved->info->kind != FileKind::directory) continue;
    // Compared by resolved path, so when two shortcuts lead to the same folder only the first in
    // the table is offered, under that name.
    const bool listed = std::any_of(reply.roots.begin(), reply.roots.end(),
                                    [&](const auto& root) { return root.path == resolved->path; });
    if (listed) continue;
    protocol::RemoteFileItem root;
    root.name = name;
    root.path = resolved->path;
    root.isDirectory = true;
    reply.roots.push_back(std::move(root));
  }
  send(std::move(reply));
}

// --- Downloads ---------------------------------------------------------------------

void FileTransferService::runRequestFile(const std::string& path, const base::Uuid& transferID, bool isRemote) {
  auto resolved = resolvePath(path);
  if (!resolved) return sendError(transferID, std::string(kFileInaccessible));
  if (resolved->info && resolved->info->kind == FileKind::directory) {
    return sendError(transferID, std::string(kFolderDownload));
  }
  const std::int64_t limit = limitFor(isRemote);
  const std::string limitText = "File exceeds the " + formatByteCount(limit) + " limit.";
  // A path that resolves but has no info counts as size 0 and gets the empty-file error. This
  // first check spares opening files that would be refused anyway.
  const std::int64_t size = resolved->info ? resolved->info->size : 0;
  if (size < 1) return sendError(transferID, std::string(kFileEmpty));
  if (size > limit) return sendError(transferID, limitText);

  const std::string name = lastComponent(resolved->path);
  auto opened = files_->openForReading(resolved->path);
  if (!opened) return sendError(transferID, "Couldn't read " + name + ".");
  // The size that counts is the one of the file actually opened.
  const std::int64_t total = opened.value()->size();
  if (total < 1) return sendError(transferID, std::string(kFileEmpty));
  if (total > limit) return sendError(transferID, limitText);

  ActiveDownload download;
  download.transferID = transferID;
  download.totalBytes = total;
  download.serial = ++nextSerial_;
  download.file = std::move(opened.value());
  // A download already running under this identifier is replaced and its file released. The new
  // serial keeps completions of the old one's chunks from touching this one.
  downloads_[transferID] = std::move(download);
  // Sent before pumping, so the name and size go out ahead of the first chunk.
  send(server::FileDownloadStart{transferID, name, total});
  pump(transferID);
}

// Sends chunks until the file is sent or the window is full, and returns without waiting.
// runRequestFile makes the first call and acknowledgeDownload the later ones; each carries on at
// sentBytes.
void FileTransferService::pump(const base::Uuid& transferID) {
  auto it = downloads_.find(transferID);
  if (it == downloads_.end() || it->second.finished) return;
  const std::uint64_t serial = it->second.serial;
  while (it->second.sentBytes < it->second.totalBytes) {
    auto& download = it->second;
    // With nothing acknowledged, four full chunks make 262144 bytes, one more than the window, so
    // the fifth waits. An acknowledgement of 65536 brings the difference to 196608 and lets one
    // more out.
    if (download.sentBytes - download.ackedBytes > kDownloadWindow) return;
    // A file of 150000 bytes goes as 65536, 65536 and 18928.
    const auto length = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kDownloadChunkSize), download.totalBytes - download.sentBytes));
    // Header and data in one allocation, with room for the frame header.
    base::Bytes storage(kChunkHeadroom + kChunkHeaderSize + length);
    // The buffer holds 5 spare bytes, 24 of header, then the data, so the file is read straight
    // into its final place at byte 29.
    std::uint8_t* header = storage.data() + kChunkHeadroom;
    const auto read = download.file->readAt(download.sentBytes, {header + kChunkHeaderSize, length});
    // failDownload erases the entry that the references here point to, so nothing may use them
    // afterwards.
    if (!read) return failDownload(transferID, "Read failed: " + read.error().description);
    // The phone was promised totalBytes; a file that ends early cannot
    // keep that promise.
    if (read.value() < length) return failDownload(transferID, "Read failed: " + std::string(kFileShrank));

    const auto& id = transferID.bytes();
    std::copy(id.begin(), id.end(), header);
    // The offset is where this chunk starts, so it has to be written before sentBytes moves on: 0
    // for the first chunk, 65536 for the second.
    base::putU64(header + 16, static_cast<std::uint64_t>(download.sentBytes));
    download.sentBytes += static_cast<std::int64_t>(length);
    const bool last = download.sentBytes >= download.totalBytes;
    auto packet = base::SharedBuffer::withHeadroom(std::move(storage), kChunkHeadroom);
    sendPacket_(static_cast<std::uint8_t>(protocol::PacketKind::fileChunk), std::move(packet),
                [weak = weak_from_this(), queue = fileQueue_, transferID, serial, last](bool accepted) {
                  // The completion may run on any queue, so it touches no state itself. It holds
                  // the queue on its own, because the service may be gone by then.
                  queue->async([weak, transferID, serial, last, accepted] {
                    if (auto self = weak.lock()) self->onChunkSent(transferID, serial, last, accepted);
                  });
                });
    // Sending may call back into the service; look the download up again.
    it = downloads_.find(transferID);
    if (it == downloads_.end() || it->second.serial != serial) return;
  }
}

// The serial check drops results that belong to a replaced download. A refused chunk ends the
// download without an error message, and chunks still on their way then find no entry.
void FileTransferService::onChunkSent(const base::Uuid& transferID, std::uint64_t serial, bool last, bool accepted) {
  auto it = downloads_.find(transferID);
  if (it == downloads_.end() || it->second.serial != serial) return;
  if (!accepted) {
    downloads_.erase(it);
    return;
  }
  // The finish message waits until the last chunk is accepted for sending, not until the phone has
  // acknowledged it.
  if (!last) return;
  it->second.finished = true;
  downloads_.erase(it);
  send(server::FileDownloadFinish{transferID});
}

// transferID is read again after the erase, so callers must pass their own copy, not a reference
// into the map entry.
void FileTransferService::failDownload(const base::Uuid& transferID, std::string message) {
  downloads_.erase(transferID);
  sendError(transferID, std::move(message));
}

// --- Uploads -----------------------------------------------------------------------

void FileTransferService::runStartUpload(const base::Uuid& transferID, const std::string& fileName,
                                         std::int64_t totalBytes, bool isRemote) {
  const std::int64_t limit = limitFor(isRemote);
  // Refuses zero and negative sizes as well. The upper bound also keeps the sums in runChunk far
  // from overflow.
  if (totalBytes < 1 || totalBytes > limit) {
    return sendError(transferID, "File size must be between 1 byte and " + formatByteCount(limit) + ".");
  }
  // A second start with an identifier in use replaces the first upload.
  if (auto old = uploads_.find(transferID); old != uploads_.end()) {
    // This has to come before the new temporary file is created: a restart with the same
    // identifier and file name uses the same temporary name.
    old->second.file->discard();
    uploads_.erase(old);
  }
  const std::string name = sanitizeFileName(fileName);
  const std::string folder = downloadsFolder();
  // The identifier keeps two uploads of the same file name apart while both are running.
  const std::string tempName = "." + name + "." + transferID.toString() + ".pallimo-part";
  auto file = files_->createTemporary(folder, tempName);
  if (!file) return sendError(transferID, std::string(kCreateFailed));
  // Where the file would go now; the finish looks again.
  int candidate = 1;
  while (candidate < kMaxNameCandidates && files_->exists(folder, numberedFileName(name, candidate))) ++candidate;

  ActiveUpload upload;
  upload.transferID = transferID;
  upload.fileName = name;
  upload.expectedBytes = totalBytes;
  upload.finalPath = folder + "/" + numberedFileName(name, candidate);
  upload.file = std::move(file.value());
  uploads_[transferID] = std::move(upload);
  // An acknowledgement of 0 bytes is the reply to a successful start, sent only once the upload is
  // registered and can take chunks.
  send(server::FileChunkAck{transferID, 0});
}

void FileTransferService::runChunk(const base::Uuid& transferID, std::int64_t offset,
                                   const base::SharedBuffer& payload) {
  auto it = uploads_.find(transferID);
  // Chunks still queued after a failure or a cancel end here silently, so one broken upload
  // reports one error, not one for each remaining chunk.
  if (it == uploads_.end()) return;
  auto& upload = it->second;
  // handlePacket has made sure that the header is there. A packet of exactly 24 bytes leaves empty
  // data, which passes the checks below without moving the count.
  const auto data = payload.span().subspan(kChunkHeaderSize);
  const auto n = static_cast<std::int64_t>(data.size());
  // Data is appended, never placed by offset, so a repeated, skipped or swapped chunk would
  // corrupt the file; it ends the upload instead.
  if (offset != upload.receivedBytes) return failUpload(transferID, std::string(kOutOfOrder));
  if (upload.receivedBytes + n > upload.expectedBytes) return failUpload(transferID, std::string(kExceeded));
  if (auto written = upload.file->write(data); !written) {
    return failUpload(transferID, "Couldn't write file: " + written.error().description);
  }
  upload.receivedBytes += n;
  upload.bytesSinceAck += n;
  // With chunks of 65536, every second one is acknowledged. An upload of 150000 bytes gets 131072
  // and then 150000, the last because the total is reached, though only 18928 bytes came since the
  // previous one.
  if (upload.receivedBytes >= upload.expectedBytes || upload.bytesSinceAck >= kUploadAckStep) {
    upload.bytesSinceAck = 0;
    send(server::FileChunkAck{transferID, upload.receivedBytes});
  }
}

void FileTransferService::runFinishUpload(const base::Uuid& transferID) {
  auto it = uploads_.find(transferID);
  if (it == uploads_.end()) return;
  // Taken out of the map first, so the upload is over whichever way this method returns, and a
  // second finish finds nothing.
  ActiveUpload upload = std::move(it->second);
  uploads_.erase(it);
  if (upload.receivedBytes != upload.expectedBytes) {
    upload.file->discard();
    return sendError(transferID, std::string(kIncomplete));
  }
  // The folder may have gained files since the start: take the first free
  // name now. The commit never replaces a file, so a name taken in between
  // only moves the upload on to the next one.
  for (int candidate = 1; candidate <= kMaxNameCandidates; ++candidate) {
    const std::string name = numberedFileName(upload.fileName, candidate);
    auto saved = upload.file->commit(name);
    // The reply carries the name actually used: when "a.txt" is taken, "a (2).txt" is tried and
    // reported.
    if (saved) return send(server::FileUploadComplete{transferID, saved.value(), name});
    // Only a taken name is worth another try; any other error ends the upload at once.
    if (saved.error().code != platform::FileError::Code::exists) {
      upload.file->discard();
      return sendError(transferID, "Couldn't save " + upload.fileName + ": " + saved.error().description);
    }
  }
  upload.file->discard();
  sendError(transferID, "Couldn't save " + upload.fileName + ": File exists");
}

void FileTransferService::failUpload(const base::Uuid& transferID, std::string message) {
  auto it = uploads_.find(transferID);
  if (it != uploads_.end()) {
    it->second.file->discard();
    uploads_.erase(it);
  }
  sendError(transferID, std::move(message));
}

// --- Cancel and reveal -------------------------------------------------------------

void FileTransferService::runCancel(const base::Uuid& transferID) {
  // The identifier doesn't say which way the transfer goes, so both maps are searched. An unknown
  // one is ignored, and no reply is sent in any case.
  if (auto it = uploads_.find(transferID); it != uploads_.end()) {
    it->second.file->discard();
    uploads_.erase(it);
  }
  downloads_.erase(transferID);
}

// Failures are silent: a refused path, one without info or a missing revealer simply does nothing.
void FileTransferService::runReveal(const std::string& path) {
  auto resolved = resolvePath(path);
  if (!resolved || !resolved->info || !revealer_) return;
  revealer_->reveal(resolved->path, resolved->info->kind == FileKind::directory);
}

void FileTransferService::send(protocol::ServerMessage message) {
  // Calling an empty std::function throws, so without a callback the message is dropped.
  if (sendMessage_) sendMessage_(std::move(message));
}

void FileTransferService::sendError(std::optional<base::Uuid> transferID, std::string message) {
  send(server::FileTransferError{transferID, std::move(message)});
}

}  // namespace corvane::files
