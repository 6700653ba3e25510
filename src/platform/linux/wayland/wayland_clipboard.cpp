/*
 * Shares text with the desktop's clipboard through a MutterRemoteDesktop session, doing the pipe
 * reads and writes on one worker thread so that bus callbacks and callers don't wait for another
 * client. Callbacks and public methods post tasks to a queue, which the worker runs in order. Text
 * written here is held in ownedText_ and sent only when a transfer asks for it; once another
 * client owns the selection that text is dropped, and reads go to the new owner over a pipe. The
 * mutex guards the queue, the stop flag, the owned text and the offered types.
 */
#include "platform/linux/wayland/wayland_clipboard.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/utf.hpp"
#include "platform/linux/wayland/mutter_remote_desktop.hpp"

namespace corvane::platform::wayland {

namespace {

constexpr int kSilenceMs = 1000;
// In order of preference: readOwner takes the first entry that is on offer, and writeText
// announces the whole list.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};

// Whatever another client hands over is made valid UTF-8.
std::string sanitized(const std::string& bytes) { return base::utf16ToUtf8(base::utf8ToUtf16(bytes)); }

bool isTextType(const std::string& type) {
  return std::any_of(std::begin(kTextTypes), std::end(kTextTypes), [&](const char* t) { return type == t; });
}

void writeAll(int fd, const std::string& text, bool* ok) {
  std::size_t written = 0;
  while (written < text.size()) {
    // A pipe may take only part of the text: if 65536 of 100000 bytes go through, the next call
    // starts at offset 65536 with 34464 left.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *ok = false;
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::shared_ptr<WaylandClipboard> WaylandClipboard::open(std::shared_ptr<MutterRemoteDesktop> session,
                                                         std::string* error) {
  if (!session) return nullptr;
  std::shared_ptr<WaylandClipboard> clipboard(new WaylandClipboard(session));
  std::weak_ptr<WaylandClipboard> weak = clipboard;
  MutterRemoteDesktop::ClipboardHandlers handlers;
  // Both run on the bus thread, which must not wait: they only note or post.
  handlers.onOwnerChanged = [weak](bool sessionIsOwner, const std::vector<std::string>& mimeTypes) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    if (!sessionIsOwner) self->ownedText_.reset();
    self->offeredTypes_ = mimeTypes;
  };
  handlers.onTransfer = [weak](const std::string& mimeType, std::uint32_t serial) {
    if (auto self = weak.lock()) {
      WaylandClipboard* raw = self.get();
      // The raw pointer stays valid because the destructor joins the worker, which empties the
      // queue first.
      raw->post([raw, mimeType, serial] { raw->transfer(mimeType, serial); });
    }
  };
  if (!session->enableClipboard(std::move(handlers), error)) return nullptr;
  // Started only once the clipboard is enabled; a transfer posted before this waits in the queue.
  clipboard->thread_ = std::thread([raw = clipboard.get()] { raw->run(); });
  return clipboard;
}

WaylandClipboard::~WaylandClipboard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Tasks hold no reference to the clipboard, so the last one is never
  // released on the clipboard's own thread.
  if (thread_.joinable()) thread_.join();
}

void WaylandClipboard::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WaylandClipboard::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    // What was asked before the end still gets its answer.
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Tasks run unlocked because transfer and readOwner take the mutex themselves.
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void WaylandClipboard::transfer(const std::string& mimeType, std::uint32_t serial) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    text = ownedText_;
  }
  // The descriptor is requested even when there is no text to give, so that the serial is still
  // answered, with a failure.
  const int fd = session_->selectionWrite(serial);
  if (fd < 0) return;
  bool ok = text.has_value() && isTextType(mimeType);
  if (ok) writeAll(fd, *text, &ok);
  ::close(fd);
  session_->selectionWriteDone(serial, ok);
}

std::optional<std::string> WaylandClipboard::readOwner() {
  std::vector<std::string> offered;
  {
    std::lock_guard lock(mutex_);
    offered = offeredTypes_;
  }
  // The first text type the owner offers; without a list, the usual one.
  std::string type = kTextTypes[0];
  // The order of kTextTypes decides, not the owner's: an offer of STRING, then text/plain, gives
  // text/plain.
  if (!offered.empty()) {
    auto it = std::find_if(std::begin(kTextTypes), std::end(kTextTypes), [&](const char* t) {
      return std::find(offered.begin(), offered.end(), t) != offered.end();
    });
    if (it == std::end(kTextTypes)) return std::nullopt;
    type = *it;
  }
  const int fd = session_->selectionRead(type);
  if (fd < 0) return std::nullopt;
  std::string received;
  std::array<char, 16384> chunk{};
  bool complete = false;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait, so a long transfer may take more than a second in total.
    const int ready = ::poll(&p, 1, kSilenceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the owner went silent
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      complete = true;
      break;
    }
    received.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // End of file at once gives an empty string, silence with nothing received gives no value, and
  // silence after 500 bytes gives those 500.
  if (!complete && received.empty()) return std::nullopt;
  return sanitized(received);
}

// Owned text completes on the calling thread before this returns; otherwise the completion runs on
// the worker.
void WaylandClipboard::readText(TextCompletion completion) {
  if (!completion) return;
  std::optional<std::string> owned;
  {
    std::lock_guard lock(mutex_);
    owned = ownedText_;
  }
  if (owned) {
    completion(std::move(owned));
    return;
  }
  post([this, completion = std::move(completion)] { completion(readOwner()); });
}

void WaylandClipboard::writeText(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    ownedText_ = text;
  }
  post([this] {
    std::vector<std::string> types(std::begin(kTextTypes), std::end(kTextTypes));
    session_->setSelection(types);
  });
}

}  // namespace corvane::platform::wayland
