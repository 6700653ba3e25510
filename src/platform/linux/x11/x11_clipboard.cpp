/*
 * Reads and offers clipboard text through the CLIPBOARD selection, with an invisible window as
 * both owner and receiver. Calls from other threads share just the offered text, under a mutex;
 * the X work is posted to a worker on the event thread, which handles selection events there. A
 * read asks the current owner to convert its text into a property of our window, in one go or in
 * INCR pieces, and ends with text, a refusal or a timeout. A write stores the text first and then
 * claims the selection, after which requests from other clients are answered from the stored copy.
 */
#include "platform/linux/x11/x11_clipboard.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <vector>

#include "base/utf.hpp"
#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReadTimeout = std::chrono::seconds(1);


// Creates the atom if the server does not know it yet. Each call waits for a reply, which is
// acceptable because it is used during set-up only.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  XcbReply<xcb_intern_atom_reply_t> reply{
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Whatever another client hands over is made valid UTF-8.
std::string sanitized(const std::string& bytes) { return base::utf16ToUtf8(base::utf8ToUtf16(bytes)); }


}  // namespace

// Lives on the clipboard thread; touches the connection only there.
struct X11Clipboard::Worker {
  // Raw back pointer: the owner's destructor ends the thread before the worker goes away.
  X11Clipboard* owner = nullptr;
  std::unique_ptr<XcbConnection> connection;
  // Borrowed from `connection`, which must outlive its use.
  xcb_connection_t* c = nullptr;
  xcb_window_t window = XCB_NONE;
  xcb_atom_t clipboard = XCB_ATOM_NONE;
  xcb_atom_t utf8 = XCB_ATOM_NONE;
  xcb_atom_t textPlain = XCB_ATOM_NONE;
  xcb_atom_t targets = XCB_ATOM_NONE;
  xcb_atom_t incr = XCB_ATOM_NONE;
  xcb_atom_t transfer = XCB_ATOM_NONE;  // our property for incoming text

  // The read in progress and everyone waiting for it.
  std::vector<TextCompletion> readers;
  // True from the conversion request until finishRead; one transfer runs at a time because they
  // share one property.
  bool reading = false;
  // Set once the owner has announced an INCR transfer; property changes are ignored until then.
  bool incremental = false;
  std::string received;
  Clock::time_point deadline{};

  // Runs on the thread that calls open(), before the event thread exists. The window is input-only
  // and is not mapped. Its property-change mask is needed for INCR, where each new piece is
  // announced by a PropertyNotify; selection events arrive without a mask. Only the clipboard and
  // UTF-8 atoms are required to succeed.
  bool setUp() {
    c = connection->raw();
    window = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection->root(), -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    clipboard = internAtom(c, "CLIPBOARD");
    utf8 = internAtom(c, "UTF8_STRING");
    textPlain = internAtom(c, "text/plain;charset=utf-8");
    targets = internAtom(c, "TARGETS");
    incr = internAtom(c, "INCR");
    transfer = internAtom(c, "_CORVANE_CLIPBOARD");
    xcb_flush(c);
    return clipboard != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE && !connection->hasError();
  }

  // Ends the read for everyone waiting, with the same text or with nullopt, and resets the state
  // for the next one. The list is moved out first, so a reader is not answered twice. With nobody
  // waiting it only resets.
  void finishRead(std::optional<std::string> text) {
    auto waiting = std::move(readers);
    readers.clear();
    for (auto& reader : waiting) reader(text);
    reading = false;
    incremental = false;
    received.clear();
  }

  // Joins a transfer in progress instead of starting another: three reads posted during one
  // transfer cause one conversion and get the same answer. A late joiner also shares the deadline
  // already running.
  void startRead(TextCompletion completion) {
    readers.push_back(std::move(completion));
    if (reading) return;
    XcbReply<xcb_get_selection_owner_reply_t> ownerReply{
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr)};
    if (!ownerReply || ownerReply->owner == XCB_NONE) {
      finishRead(std::nullopt);
      return;
    }
    // A transfer that timed out may have left data behind; removing it keeps it from being taken
    // for the new answer.
    xcb_delete_property(c, window, transfer);
    xcb_convert_selection(c, window, clipboard, utf8, transfer, XCB_CURRENT_TIME);
    xcb_flush(c);
    reading = true;
    deadline = Clock::now() + kReadTimeout;
  }

  // Reads and deletes our transfer property; deleting asks an INCR owner for
  // the next piece.
  XcbReply<xcb_get_property_reply_t> takeProperty() {
    // The length is counted in 4-byte units, so it allows almost 2 GiB and the whole value comes
    // in one reply. The server deletes the property only when nothing of it remains unread.
    XcbReply<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, transfer, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1FFFFFFF), nullptr)};
    xcb_flush(c);
    return reply;
  }

  void onSelectionNotify(const xcb_selection_notify_event_t& e) {
    // An answer that comes after its read has timed out is dropped here if no other read is
    // running.
    if (!reading || e.requestor != window || e.selection != clipboard) return;
    // No property means that the owner could not or would not convert to UTF-8.
    if (e.property == XCB_NONE) {
      finishRead(std::nullopt);
      return;
    }
    auto reply = takeProperty();
    if (!reply) {
      finishRead(std::nullopt);
      return;
    }
    // The property held an announcement, not text. takeProperty() has just deleted it, which tells
    // the owner to begin; the pieces come through onPropertyNotify.
    if (reply->type == incr) {
      incremental = true;
      deadline = Clock::now() + kReadTimeout;
      return;
    }
    if (reply->type != utf8 && reply->type != textPlain) {
      finishRead(std::nullopt);
      return;
    }
    const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    finishRead(sanitized(std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())))));
  }

  void onPropertyNotify(const xcb_property_notify_event_t& e) {
    // Deleting the property raises this event too, hence the check for a new value. The owner's
    // first write is reported before the SelectionNotify, while `incremental` is still false, and
    // is skipped as well.
    if (!reading || !incremental || e.window != window || e.atom != transfer ||
        e.state != XCB_PROPERTY_NEW_VALUE)
      return;
    auto reply = takeProperty();
    if (!reply) {
      finishRead(std::nullopt);
      return;
    }
    const int length = xcb_get_property_value_length(reply.get());
    // An empty piece ends the transfer: pieces of 65536, 65536, 1000 and 0 bytes give a text of
    // 132072 bytes.
    if (length == 0) {
      finishRead(sanitized(received));
      return;
    }
    // Pieces are joined raw and made valid UTF-8 at the end, because a multi-byte character may be
    // split between two of them.
    received.append(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<std::size_t>(length));
    deadline = Clock::now() + kReadTimeout;
  }

  // The claim has no reply of its own, so the owner is read back. If it is not our window, the
  // stored text is dropped; otherwise readText() would go on returning it in place of the real
  // clipboard.
  void own() {
    xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
    XcbReply<xcb_get_selection_owner_reply_t> reply{
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr)};
    if (!reply || reply->owner != window) {
      std::lock_guard lock(owner->mutex_);
      owner->ownedText_.reset();
    }
  }

  void onSelectionRequest(const xcb_selection_request_event_t& e) {
    xcb_selection_notify_event_t answer{};
    answer.response_type = XCB_SELECTION_NOTIFY;
    answer.time = e.time;
    answer.requestor = e.requestor;
    answer.selection = e.selection;
    answer.target = e.target;
    // Stands for a refusal until one of the branches below has written the data.
    answer.property = XCB_NONE;
    // Obsolete clients leave the property empty and mean the target.
    const xcb_atom_t property = e.property != XCB_NONE ? e.property : e.target;

    std::optional<std::string> text;
    {
      // Copied under the lock so that the X calls below run without it and writeText() does not
      // wait for them.
      std::lock_guard lock(owner->mutex_);
      text = owner->ownedText_;
    }
    if (text && e.selection == clipboard && e.owner == window) {
      // The maximum is in 4-byte units and 64 bytes are kept back for the request itself: 65535
      // units give 262076 bytes. A larger request would make xcb shut the connection, so longer
      // text is refused.
      const std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
      if (e.target == targets) {
        // The count of 3 in the next call must follow this array, and each text type listed needs
        // to be accepted in the branch after it.
        const xcb_atom_t offered[] = {targets, utf8, textPlain};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.requestor, property, XCB_ATOM_ATOM, 32, 3, offered);
        answer.property = property;
      } else if ((e.target == utf8 || e.target == textPlain) && text->size() <= limit) {
        // The property gets the type that was asked for, so the requestor recognises it.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, e.requestor, property, e.target, 8,
                            static_cast<std::uint32_t>(text->size()), text->data());
        answer.property = property;
      }
    }
    xcb_send_event(c, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&answer));
    xcb_flush(c);
  }

  // The event alone does not decide; the server is asked who owns the selection now. If another
  // client took it and own() has claimed it back since, the old notice still arrives, but the
  // reply names our window and the text stays.
  void onSelectionClear(const xcb_selection_clear_event_t& e) {
    if (e.selection != clipboard || e.owner != window) return;
    // A late notice about an ownership that writeText() has renewed since.
    XcbReply<xcb_get_selection_owner_reply_t> reply{
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr)};
    if (reply && reply->owner == window) return;
    std::lock_guard lock(owner->mutex_);
    owner->ownedText_.reset();
  }

  void handle(const xcb_generic_event_t& event) {
    // Selection owners deliver SelectionNotify with SendEvent, which sets the top bit: type 31
    // arrives as 159 and would match no case without the mask.
    switch (event.response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        onSelectionRequest(reinterpret_cast<const xcb_selection_request_event_t&>(event));
        break;
      case XCB_SELECTION_CLEAR: onSelectionClear(reinterpret_cast<const xcb_selection_clear_event_t&>(event)); break;
      case XCB_SELECTION_NOTIFY: onSelectionNotify(reinterpret_cast<const xcb_selection_notify_event_t&>(event)); break;
      case XCB_PROPERTY_NOTIFY: onPropertyNotify(reinterpret_cast<const xcb_property_notify_event_t&>(event)); break;
      default: break;
    }
  }
};

std::shared_ptr<X11Clipboard> X11Clipboard::open(const std::string& displayName) {
  auto connection = XcbConnection::open(displayName);
  if (!connection) return nullptr;
  std::shared_ptr<X11Clipboard> clipboard(new X11Clipboard);
  clipboard->worker_ = std::make_unique<Worker>();
  clipboard->worker_->owner = clipboard.get();
  clipboard->worker_->connection = std::move(connection);
  // Must finish before the thread starts, since the handlers use the window and atoms it creates.
  // On failure the half-built clipboard is destroyed on return.
  if (!clipboard->worker_->setUp()) return nullptr;
  Worker* worker = clipboard->worker_.get();
  XcbEventThread::Handlers handlers;
  handlers.onEvent = [worker](const xcb_generic_event_t& event) { worker->handle(event); };
  // Gives up on an owner that has fallen silent; a round that ends before the deadline changes
  // nothing.
  handlers.onRoundEnd = [worker] {
    if (worker->reading && Clock::now() >= worker->deadline) worker->finishRead(std::nullopt);
  };
  // Tells the event loop how long it may sleep: -1 when no read is running, 250 with 250 ms left,
  // and 0 instead of a negative number once the deadline has passed.
  handlers.nextTimeoutMs = [worker] {
    if (!worker->reading) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(worker->deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
  };
  clipboard->thread_ = XcbEventThread::start(worker->c, std::move(handlers));
  if (!clipboard->thread_) return nullptr;
  return clipboard;
}

X11Clipboard::~X11Clipboard() {
  // Ended first because its handlers and posted commands hold a raw pointer to the worker.
  thread_.reset();
  // The thread is gone: a read still waiting is answered here.
  if (worker_) worker_->finishRead(std::nullopt);
}

// The way onto the worker's thread for public methods. Without a thread the command is dropped.
void X11Clipboard::post(std::function<void(Worker&)> command) {
  if (thread_) thread_->post([worker = worker_.get(), command = std::move(command)] { command(*worker); });
}

// While we own the clipboard the stored text is returned at once, on the calling thread and after
// the lock is released; otherwise the completion runs on the clipboard thread.
void X11Clipboard::readText(TextCompletion completion) {
  std::optional<std::string> owned;
  {
    std::lock_guard lock(mutex_);
    owned = ownedText_;
  }
  if (owned) {
    completion(std::move(owned));
    return;
  }
  // The worker answers once the owner has handed everything over, or has
  // been silent for kReadTimeout (each INCR piece renews that deadline).
  post([completion = std::move(completion)](Worker& worker) mutable { worker.startRead(std::move(completion)); });
}

// The text is stored before the claim is posted, so a request that follows the claim at once finds
// it, and so does a readText() right after this call.
void X11Clipboard::writeText(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    ownedText_ = text;
  }
  post([](Worker& worker) { worker.own(); });
}

}  // namespace corvane::platform::x11
