// corvane-test-window: a tiny X client for window-manager tests. It opens one
// top-level window that says who it is the way applications do (WM_CLASS,
// _NET_WM_PID, optionally _GTK_APPLICATION_ID and a window type), may start
// minimised, and exits when the window manager asks it to close
// (WM_DELETE_WINDOW) or its window is destroyed.
//
//   corvane-test-window [--class INSTANCE CLASS] [--app-id ID] [--type normal|dock|dialog|utility]
//                       [--geometry X Y WIDTH HEIGHT] [--minimised] [--title TEXT]
//
// It prints "mapped <window id>" on stdout once its window is shown or
// minimised.

#include <unistd.h>
#include <xcb/xcb.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t value = reply ? reply->atom : 0;
  std::free(reply);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string instance = "corvane-test-window";
  std::string klass = "Corvane-test-window";
  std::string appID;
  std::string type = "normal";
  std::string title = "corvane test window";
  int x = 10, y = 10, width = 300, height = 200;
  bool minimised = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--class" && i + 2 < argc) {
      instance = argv[++i];
      klass = argv[++i];
    } else if (arg == "--app-id" && i + 1 < argc) {
      appID = argv[++i];
    } else if (arg == "--type" && i + 1 < argc) {
      type = argv[++i];
    } else if (arg == "--title" && i + 1 < argc) {
      title = argv[++i];
    } else if (arg == "--geometry" && i + 4 < argc) {
      x = std::atoi(argv[++i]);
      y = std::atoi(argv[++i]);
      width = std::atoi(argv[++i]);
      height = std::atoi(argv[++i]);
    } else if (arg == "--minimised") {
      minimised = true;
    } else {
      std::fprintf(stderr, "corvane-test-window: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }

  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;

  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                    0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                    values);

  std::string classes = instance + '\0' + klass + '\0';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(classes.size()), classes.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  if (!appID.empty()) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_GTK_APPLICATION_ID"), atom(c, "UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(appID.size()), appID.data());
  }
  const std::string typeName = "_NET_WM_WINDOW_TYPE_" + [&] {
    std::string upper = type;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return upper;
  }();
  const xcb_atom_t typeAtom = atom(c, typeName.c_str());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                      &typeAtom);
  const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
  const xcb_atom_t deleteWindow = atom(c, "WM_DELETE_WINDOW");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, 1, &deleteWindow);
  // WM_NORMAL_HINTS with a user-given position and size, so that the window
  // manager places the window where the test said.
  std::uint32_t sizeHints[18] = {};
  sizeHints[0] = 1 | 2;  // USPosition | USSize
  sizeHints[1] = static_cast<std::uint32_t>(x);
  sizeHints[2] = static_cast<std::uint32_t>(y);
  sizeHints[3] = static_cast<std::uint32_t>(width);
  sizeHints[4] = static_cast<std::uint32_t>(height);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                      sizeHints);
  if (minimised) {
    // WM_HINTS: StateHint with IconicState.
    std::uint32_t hints[9] = {};
    hints[0] = 2;
    hints[2] = 3;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  }
  xcb_map_window(c, window);
  xcb_flush(c);
  std::printf("mapped %u\n", window);
  std::fflush(stdout);

  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    const std::uint8_t kind = event->response_type & 0x7f;
    if (kind == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
      if (message->type == protocols && message->data.data32[0] == deleteWindow) {
        std::free(event);
        break;
      }
    } else if (kind == XCB_DESTROY_NOTIFY) {
      std::free(event);
      break;
    }
    std::free(event);
  }
  xcb_disconnect(c);
  return 0;
}
