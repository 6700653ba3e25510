#pragma once

// Test support: an ordinary X client that records what a user's application
// would receive. It maps one window over the whole screen, takes the
// keyboard focus and keeps every key, button and motion event, translating
// key presses into text through the keyboard map current at the time it reads
// the event (as toolkits do, so a key code borrowed for a moment must still
// produce its character when the event arrives). Runs its own thread; every
// accessor is thread-safe. Header-only so that both the platform and the
// end-to-end tests can use it.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class X11EventRecorder {
 public:
  struct Event {
    enum class Kind { keyPress, keyRelease, buttonPress, buttonRelease, motion };
    Kind kind = Kind::motion;
    std::uint32_t detail = 0;  // key code or button
    std::int16_t x = 0;        // root position
    std::int16_t y = 0;
    std::uint16_t state = 0;   // modifiers and buttons held before the event
    std::uint32_t keysym = 0;  // key events
    std::string text;          // key presses: what the key types (UTF-8)
  };

  static std::unique_ptr<X11EventRecorder> open(const std::string& displayName) {
    std::unique_ptr<X11EventRecorder> recorder(new X11EventRecorder);
    int screenNumber = 0;
    recorder->c_ = xcb_connect(displayName.c_str(), &screenNumber);
    if (!recorder->c_ || xcb_connection_has_error(recorder->c_)) return nullptr;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(recorder->c_));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    if (!xkb_x11_setup_xkb_extension(recorder->c_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
      return nullptr;
    recorder->context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);

    recorder->window_ = xcb_generate_id(recorder->c_);
    const std::uint32_t values[] = {
        1,  // override-redirect: no window manager runs on the test display
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(recorder->c_, XCB_COPY_FROM_PARENT, recorder->window_, screen->root, 0, 0,
                      screen->width_in_pixels, screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(recorder->c_, recorder->window_);
    xcb_flush(recorder->c_);
    // Wait until it is on screen, then take the focus.
    while (xcb_generic_event_t* event = xcb_wait_for_event(recorder->c_)) {
      bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
      std::free(event);
      if (mapped) break;
    }
    xcb_set_input_focus(recorder->c_, XCB_INPUT_FOCUS_POINTER_ROOT, recorder->window_, XCB_CURRENT_TIME);
    xcb_aux_sync(recorder->c_);
    recorder->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    recorder->thread_ = std::thread([r = recorder.get()] { r->run(); });
    return recorder;
  }

  ~X11EventRecorder() {
    if (thread_.joinable()) {
      stopping_ = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    if (context_) xkb_context_unref(context_);
    if (c_) xcb_disconnect(c_);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Everything typed so far: the text of every key press, in order.
  std::string typedText() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& e : events_)
      if (e.kind == Event::Kind::keyPress) text += e.text;
    return text;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Waits until `done` holds for the recorded events, at most `timeout`.
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  bool waitForText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return waitFor(
        [&](const std::vector<Event>& events) {
          std::string typed;
          for (const auto& e : events)
            if (e.kind == Event::Kind::keyPress) typed += e.text;
          return typed == text;
        },
        timeout);
  }

 private:
  X11EventRecorder() = default;

  static void xcb_aux_sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  void run() {
    while (!stopping_) {
      pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (stopping_ || xcb_connection_has_error(c_)) return;
      while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        record(event);
        std::free(event);
      }
    }
  }

  void record(xcb_generic_event_t* generic) {
    Event e;
    switch (generic->response_type & 0x7f) {
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(generic);
        e.kind = (generic->response_type & 0x7f) == XCB_KEY_PRESS ? Event::Kind::keyPress : Event::Kind::keyRelease;
        e.detail = k->detail;
        e.x = k->root_x;
        e.y = k->root_y;
        e.state = k->state;
        translate(e);
        break;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(generic);
        e.kind = (generic->response_type & 0x7f) == XCB_BUTTON_PRESS ? Event::Kind::buttonPress
                                                                      : Event::Kind::buttonRelease;
        e.detail = b->detail;
        e.x = b->root_x;
        e.y = b->root_y;
        e.state = b->state;
        break;
      }
      case XCB_MOTION_NOTIFY: {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(generic);
        e.x = m->root_x;
        e.y = m->root_y;
        e.state = m->state;
        break;
      }
      default:
        return;
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }

  // Looks the key up in the keyboard map as it is now, like a toolkit that
  // re-reads the map when told it changed.
  void translate(Event& e) {
    xkb_keymap* keymap =
        xkb_x11_keymap_new_from_device(context_, c_, xkb_x11_get_core_keyboard_device_id(c_), XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return;
    xkb_state* state = xkb_state_new(keymap);
    xkb_state_update_mask(state, e.state & 0xff, 0, 0, 0, 0, (e.state >> 13) & 3);
    e.keysym = xkb_state_key_get_one_sym(state, e.detail);
    if (e.kind == Event::Kind::keyPress) {
      char buffer[64] = {};
      xkb_state_key_get_utf8(state, e.detail, buffer, sizeof buffer);
      e.text = buffer;
    }
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
  }

  xcb_connection_t* c_ = nullptr;
  xkb_context* context_ = nullptr;
  xcb_window_t window_ = 0;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace corvane::testing
