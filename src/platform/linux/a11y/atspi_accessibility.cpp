#include "platform/linux/a11y/atspi_accessibility.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::platform::a11y {
namespace {

// Each D-Bus call to an application gives up after this long.
constexpr int kCallTimeoutMs = 250;
// The monitor waits this long for a whole answer (several calls); the
// AT-SPI thread stops asking an application once a question has taken
// kWorkLimit.
constexpr auto kAnswerLimit = std::chrono::seconds(3);
constexpr auto kWorkLimit = std::chrono::milliseconds(1500);
// Without an accessibility bus, it is looked for again this often.
constexpr auto kBusRetry = std::chrono::seconds(2);
// Bounds of the walks over the tree.
constexpr int kAncestorLimit = 8;
constexpr int kFocusSearchLimit = 600;

// The helper's role vocabulary for AT-SPI roles. Text-taking roles map to
// the roles the monitor treats as text: an entry, password text, a spin
// button and single-line text (GTK's entries) are text fields; multi-line
// text and terminals text areas;
// a combo box with an entry inside is a combo box (one without an entry is a
// pop-up button); documents (editable office or web documents) are web areas,
// which take text only when they are editable.
struct RoleEntry {
  AtspiRole role;
  const char* name;
};
constexpr RoleEntry kRoleTable[] = {
    {ATSPI_ROLE_ENTRY, "AXTextField"},
    {ATSPI_ROLE_PASSWORD_TEXT, "AXTextField"},
    {ATSPI_ROLE_SPIN_BUTTON, "AXTextField"},
    {ATSPI_ROLE_EDITBAR, "AXTextField"},
    {ATSPI_ROLE_TEXT, "AXTextArea"},
    {ATSPI_ROLE_TERMINAL, "AXTextArea"},
    {ATSPI_ROLE_DOCUMENT_TEXT, "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_EMAIL, "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_SPREADSHEET, "AXWebArea"},
    {ATSPI_ROLE_DOCUMENT_PRESENTATION, "AXWebArea"},
    {ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "AXButton"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"},
    {ATSPI_ROLE_LINK, "AXLink"},
    {ATSPI_ROLE_SLIDER, "AXSlider"},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_LABEL, "AXStaticText"},
    {ATSPI_ROLE_STATIC, "AXStaticText"},
    {ATSPI_ROLE_LIST, "AXList"},
    {ATSPI_ROLE_TABLE_CELL, "AXCell"},
    {ATSPI_ROLE_PARAGRAPH, "AXGroup"},
    {ATSPI_ROLE_SECTION, "AXGroup"},
    {ATSPI_ROLE_PANEL, "AXGroup"},
    {ATSPI_ROLE_FRAME, "AXWindow"},
    {ATSPI_ROLE_WINDOW, "AXWindow"},
    {ATSPI_ROLE_DIALOG, "AXWindow"},
};

// Roles a custom text view is given by toolkits that know nothing better.
bool isCustomViewRole(AtspiRole role) {
  return role == ATSPI_ROLE_PANEL || role == ATSPI_ROLE_CANVAS || role == ATSPI_ROLE_DRAWING_AREA ||
         role == ATSPI_ROLE_UNKNOWN || role == ATSPI_ROLE_FILLER;
}

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using Ref = std::unique_ptr<T, GObjectDeleter<T>>;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() { g_clear_error(&error); }
  GError** out() {
    g_clear_error(&error);
    return &error;
  }
  bool failed() const { return error != nullptr; }
};

}  // namespace

std::string roleName(int atspiRole, bool comboBoxWithEntry, bool singleLine) {
  const auto role = static_cast<AtspiRole>(atspiRole);
  if (role == ATSPI_ROLE_COMBO_BOX) return comboBoxWithEntry ? "AXComboBox" : "AXPopUpButton";
  if (role == ATSPI_ROLE_TEXT && singleLine) return "AXTextField";
  for (const auto& entry : kRoleTable) {
    if (entry.role == role) return entry.name;
  }
  gchar* name = atspi_role_get_name(role);
  std::string result = name ? name : "unknown";
  g_free(name);
  return result;
}

struct AtspiAccessibility::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // A question is being answered; a new one is refused meanwhile, so a hung
  // application never builds a backlog.
  std::atomic<bool> busy{false};

  // AT-SPI thread only.
  std::chrono::steady_clock::time_point workDeadline;
  std::chrono::steady_clock::time_point nextBusLook;
  bool initialised = false;
  Ref<AtspiAccessible> lastFocus;
  AtspiEventListener* listener = nullptr;
  bool enabledAssistiveTechnologies = false;

  // Runs `work` on the AT-SPI thread and waits for its answer.
  template <class R>
  std::optional<R> ask(std::function<R(Impl&)> work, std::shared_ptr<Impl> self) {
    if (busy.exchange(true)) return std::nullopt;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto* task = new std::function<void()>([self, promise, work = std::move(work)] {
      self->workDeadline = std::chrono::steady_clock::now() + kWorkLimit;
      R answer = work(*self);
      // Free before the answer is handed over: the asker may ask again at once.
      self->busy = false;
      promise->set_value(std::move(answer));
    });
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    if (future.wait_for(kAnswerLimit) != std::future_status::ready) return std::nullopt;
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the thread ended before it answered
    }
  }

  static void onFocus(AtspiEvent* event, void* data) {
    auto* impl = static_cast<Impl*>(data);
    if (event->detail1 == 1 && event->source) impl->lastFocus.reset(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  // The accessibility bus answers: its address is in the environment, or the
  // session bus gives it (org.a11y.Bus GetAddress). Without a session bus
  // libdbus would start a bus of its own for the display, and libatspi does
  // not survive a bus that is not there, so this is asked first, with the
  // same time limit as every other question.
  static bool accessibilityBusAvailable() {
    if (std::getenv("AT_SPI_BUS_ADDRESS")) return true;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (!runtime || ::access((std::string(runtime) + "/bus").c_str(), F_OK) != 0) return false;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    g_object_unref(bus);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  // Connects to the accessibility bus when that has not worked yet; looks
  // again at most every kBusRetry.
  bool ensureInitialised() {
    if (initialised) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextBusLook) return false;
    nextBusLook = now + kBusRetry;
    if (!accessibilityBusAvailable()) return false;
    // atspi_init answers 1 when it already ran in this process.
    const int rc = atspi_init();
    if ((rc != 0 && rc != 1) || !atspi_get_a11y_bus()) return false;
    // The bus connection is dispatched by this thread's context, which
    // atspi_init does not use by itself.
    atspi_set_main_context(context);
    atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    initialised = true;
    listener = atspi_event_listener_new(&Impl::onFocus, this, nullptr);
    ErrorHolder error;
    atspi_event_listener_register(listener, "object:state-changed:focused", error.out());
    return true;
  }

  bool busAnswers() {
    if (!ensureInitialised()) return false;
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return false;
    ErrorHolder error;
    atspi_accessible_get_child_count(desktop.get(), error.out());
    return !error.failed();
  }

  static bool hasState(AtspiAccessible* object, AtspiStateType state, bool* readable = nullptr) {
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    if (readable) *readable = states != nullptr;
    return states && atspi_state_set_contains(states.get(), state);
  }

  static std::optional<std::int32_t> processOf(AtspiAccessible* object) {
    ErrorHolder error;
    const guint pid = atspi_accessible_get_process_id(object, error.out());
    if (error.failed() || pid == 0) return std::nullopt;
    return static_cast<std::int32_t>(pid);
  }

  bool outOfTime() const { return std::chrono::steady_clock::now() > workDeadline; }

  // The focused descendant of `root`, searched depth first through showing
  // elements, at most kFocusSearchLimit of them.
  Ref<AtspiAccessible> findFocused(AtspiAccessible* root, int& budget) {
    if (--budget < 0 || outOfTime()) return nullptr;
    if (hasState(root, ATSPI_STATE_FOCUSED)) return Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(root)));
    if (hasState(root, ATSPI_STATE_MANAGES_DESCENDANTS)) return nullptr;
    ErrorHolder error;
    const int count = atspi_accessible_get_child_count(root, error.out());
    if (error.failed()) return nullptr;
    for (int i = 0; i < count && budget > 0; ++i) {
      Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(root, i, error.out()));
      if (!child || error.failed()) return nullptr;
      if (!hasState(child.get(), ATSPI_STATE_SHOWING)) continue;
      if (auto found = findFocused(child.get(), budget)) return found;
    }
    return nullptr;
  }

  Ref<AtspiAccessible> focusOf(std::optional<std::int32_t> processID) {
    // The last focus event, while its element still has the focus.
    if (lastFocus && hasState(lastFocus.get(), ATSPI_STATE_FOCUSED) &&
        (!processID || processOf(lastFocus.get()) == processID)) {
      return Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(lastFocus.get())));
    }
    if (!processID) return nullptr;
    // No event seen yet (the focus was placed before the helper listened):
    // search the application's active window.
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    ErrorHolder error;
    const int apps = atspi_accessible_get_child_count(desktop.get(), error.out());
    for (int i = 0; i < apps && !error.failed() && !outOfTime(); ++i) {
      Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
      if (!app || processOf(app.get()) != processID) continue;
      const int windows = atspi_accessible_get_child_count(app.get(), error.out());
      for (int w = 0; w < windows && !error.failed(); ++w) {
        Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), w, error.out()));
        if (!window || !hasState(window.get(), ATSPI_STATE_ACTIVE)) continue;
        int budget = kFocusSearchLimit;
        if (auto found = findFocused(window.get(), budget)) return found;
      }
      return nullptr;
    }
    return nullptr;
  }

  static std::optional<Rect> toRect(AtspiRect* r) {
    if (!r) return std::nullopt;
    Rect rect{double(r->x), double(r->y), double(r->width), double(r->height)};
    g_free(r);
    return rect;
  }

  static std::optional<Rect> caretBoundsOf(AtspiText* text) {
    ErrorHolder error;
    const gint offset = atspi_text_get_caret_offset(text, error.out());
    if (error.failed() || offset < 0) return std::nullopt;
    auto at = toRect(atspi_text_get_character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN, error.out()));
    if (error.failed()) return std::nullopt;
    if (at && (at->width > 0 || at->height > 0)) return Rect{at->x, at->y, 0, at->height};
    // At the end of the text there is no character at the caret: it stands
    // after the last one.
    if (offset == 0) return at;
    auto before = toRect(atspi_text_get_character_extents(text, offset - 1, ATSPI_COORD_TYPE_SCREEN, error.out()));
    if (error.failed() || !before) return std::nullopt;
    return Rect{before->x + before->width, before->y, 0, before->height};
  }

  FocusedElement describe(AtspiAccessible* object) {
    FocusedElement element;
    ErrorHolder error;
    const AtspiRole role = atspi_accessible_get_role(object, error.out());
    if (!error.failed()) {
      bool entryInside = false;
      if (role == ATSPI_ROLE_COMBO_BOX) {
        const int count = atspi_accessible_get_child_count(object, error.out());
        for (int i = 0; i < count && !error.failed() && !entryInside; ++i) {
          Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(object, i, error.out()));
          entryInside = child && atspi_accessible_get_role(child.get(), nullptr) == ATSPI_ROLE_TEXT;
          entryInside = entryInside || (child && atspi_accessible_get_role(child.get(), nullptr) == ATSPI_ROLE_ENTRY);
        }
      }
      element.role = roleName(role, entryInside, hasState(object, ATSPI_STATE_SINGLE_LINE));
    }
    bool statesReadable = false;
    const bool editable = hasState(object, ATSPI_STATE_EDITABLE, &statesReadable);
    if (statesReadable) element.editable = editable;

    if (outOfTime()) return element;
    Ref<AtspiAccessible> ancestor(atspi_accessible_get_parent(object, error.out()));
    for (int depth = 0; ancestor && depth < kAncestorLimit && !element.editableAncestor; ++depth) {
      element.editableAncestor = hasState(ancestor.get(), ATSPI_STATE_EDITABLE);
      ancestor.reset(atspi_accessible_get_parent(ancestor.get(), error.out()));
    }

    if (outOfTime()) return element;
    Ref<AtspiEditableText> editableText(atspi_accessible_get_editable_text_iface(object));
    element.insertionPoint = editableText != nullptr;
    Ref<AtspiText> text(atspi_accessible_get_text_iface(object));
    Ref<AtspiValue> value(atspi_accessible_get_value_iface(object));
    if (text) {
      const bool readOnly = hasState(object, ATSPI_STATE_READ_ONLY);
      element.selectionSettable = !readOnly && isCustomViewRole(role) && hasState(object, ATSPI_STATE_FOCUSABLE);
      element.valueSettableWithSelectedText = !readOnly && value != nullptr;
    }
    if (Ref<AtspiComponent> component(atspi_accessible_get_component_iface(object)); component) {
      element.frame = toRect(atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out()));
      if (error.failed()) element.frame.reset();
    }
    if (text && !outOfTime()) element.caretBounds = caretBoundsOf(text.get());
    return element;
  }

  // Turns on the session's switch for assistive technologies.
  void enableAssistiveTechnologies() {
    if (enabledAssistiveTechnologies) return;
    enabledAssistiveTechnologies = true;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
      return;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_object_unref(bus);
  }
};

std::shared_ptr<AtspiAccessibility> AtspiAccessibility::start() {
  return std::shared_ptr<AtspiAccessibility>(new AtspiAccessibility());
}

AtspiAccessibility::AtspiAccessibility() : impl_(std::make_shared<Impl>()) {
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->thread = std::thread([impl = impl_.get()] {
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    impl->lastFocus.reset();
    if (impl->listener) {
      atspi_event_listener_deregister(impl->listener, "object:state-changed:focused", nullptr);
      g_object_unref(impl->listener);
    }
    if (impl->initialised) atspi_exit();
    g_main_context_pop_thread_default(impl->context);
  });
}

AtspiAccessibility::~AtspiAccessibility() {
  g_main_loop_quit(impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool AtspiAccessibility::isTrusted() {
  return impl_->ask<bool>([](Impl& impl) { return impl.busAnswers(); }, impl_).value_or(false);
}

void AtspiAccessibility::exposeTree(std::int32_t) {
  impl_->ask<bool>(
      [](Impl& impl) {
        impl.enableAssistiveTechnologies();
        return true;
      },
      impl_);
}

std::optional<FocusedElement> AtspiAccessibility::focusedElement(std::optional<std::int32_t> processID) {
  auto answer = impl_->ask<std::optional<FocusedElement>>(
      [processID](Impl& impl) -> std::optional<FocusedElement> {
        if (!impl.ensureInitialised()) return std::nullopt;
        Ref<AtspiAccessible> focus = impl.focusOf(processID);
        if (!focus) return std::nullopt;
        return impl.describe(focus.get());
      },
      impl_);
  return answer ? *answer : std::nullopt;
}

bool AtspiAccessibility::processExists(std::int32_t processID) {
  return processID > 0 && (::kill(processID, 0) == 0 || errno == EPERM);
}

}  // namespace corvane::platform::a11y
