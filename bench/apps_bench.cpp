// requestApps with the installed applications through the real desktop back
// end (desktop entries read with GIO, icons drawn through GTK's icon theme
// with librsvg) on a private Xvfb, over a few hundred desktop entries written
// to private application folders (each with its own SVG icon in the user's
// hicolor theme, a tenth with a PNG file icon), next to the machine's own
// entries (the system folders stay in $XDG_DATA_DIRS).
//
// BM_RequestAppsFirst: a new controller and workspace each time: the folder
//   scan, every entry parsed, every icon drawn and encoded.
// BM_RequestAppsCached: the same controller again: the installed list and
//   the icons come from its caches.
// BM_ScanEntries: the desktop-entry scan alone (what the main queue pays when
//   a window matched no entry and the index is read again).
// Counters: entries (installed applications listed), iconCacheEntries and
//   iconCacheKiB (the controller's icon cache after the call), rssGrowthKiB
//   (resident memory added by the first call; 0 for the cached one).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/manual_runtime.hpp"
#include "context/app_controller.hpp"
#include "platform/linux/desktop/desktop_entry_catalog.hpp"
#include "platform/linux/desktop/linux_application_workspace.hpp"
#include "platform/linux/x11/virtual_display.hpp"

namespace corvane {
namespace {

constexpr int kEntries = 300;

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Private application folders with kEntries entries, set up once.
struct Desktop {
  Desktop() {
    char pattern[] = "/tmp/corvane-apps-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    const std::string apps = root + "/applications";
    const std::string icons = root + "/icons/hicolor/scalable/apps";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(icons);
    for (int i = 0; i < kEntries; ++i) {
      const std::string id = "org.example.App" + std::to_string(i);
      std::string icon = id;
      if (i % 10 == 0) {
        // Some entries name an icon file instead of a theme icon.
        icon = root + "/" + id + ".svg";
      }
      std::ofstream(i % 10 == 0 ? icon : icons + "/" + id + ".svg")
          << R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect x="4" y="4" width="56" )"
          << R"(height="56" rx="12" fill="#)" << std::hex << (0x203040 + i * 0x010203) << std::dec
          << R"("/><circle cx="32" cy="32" r="14" fill="white"/></svg>)";
      std::ofstream(apps + "/" + id + ".desktop") << "[Desktop Entry]\nType=Application\nName=Application "
                                                  << (kEntries - i) << "\nExec=/bin/true\nIcon=" << icon << "\n";
    }
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    platform::x11::VirtualDisplay::Options options;
    options.width = 1280;
    options.height = 720;
    display = platform::x11::VirtualDisplay::start(options, &error);
  }
  ~Desktop() { std::filesystem::remove_all(root); }

  std::string root;
  std::string error;
  std::unique_ptr<platform::x11::VirtualDisplay> display;
};

Desktop& desktop() {
  static Desktop instance;
  return instance;
}

struct Measured {
  std::size_t entries = 0;
  std::size_t iconEntries = 0;
  std::size_t iconBytes = 0;
};

Measured requestOnce(base::ManualRuntime& runtime, context::AppController& controller) {
  Measured measured;
  controller.requestApps(true, [&](auto, auto installed) { measured.entries = installed ? installed->size() : 0; });
  runtime.runUntilIdle();
  return measured;
}

void addCacheCounters(benchmark::State& state, base::ManualRuntime& runtime, context::AppController& controller,
                      std::size_t entries) {
  std::size_t iconEntries = 0, iconBytes = 0;
  controller.readIconCacheSize([&](std::size_t count, std::size_t bytes) {
    iconEntries = count;
    iconBytes = bytes;
  });
  runtime.runUntilIdle();
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["iconCacheEntries"] = static_cast<double>(iconEntries);
  state.counters["iconCacheKiB"] = static_cast<double>(iconBytes) / 1024.0;
}

void BM_RequestAppsFirst(benchmark::State& state) {
  auto& d = desktop();
  if (!d.display) {
    state.SkipWithError(("no Xvfb: " + d.error).c_str());
    return;
  }
  base::ManualRuntime runtime;
  std::size_t entries = 0;
  long growth = 0;
  std::shared_ptr<context::AppController> controller;
  for (auto _ : state) {
    state.PauseTiming();
    controller.reset();
    auto workspace = platform::desktop::LinuxApplicationWorkspace::open(d.display->name(), runtime.mainQueue());
    controller = context::AppController::create(runtime, workspace, nullptr);
    const long before = residentKiB();
    state.ResumeTiming();
    entries = requestOnce(runtime, *controller).entries;
    state.PauseTiming();
    growth = std::max(growth, residentKiB() - before);
    state.ResumeTiming();
  }
  state.counters["rssGrowthKiB"] = static_cast<double>(growth);
  addCacheCounters(state, runtime, *controller, entries);
}
BENCHMARK(BM_RequestAppsFirst)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RequestAppsCached(benchmark::State& state) {
  auto& d = desktop();
  if (!d.display) {
    state.SkipWithError(("no Xvfb: " + d.error).c_str());
    return;
  }
  base::ManualRuntime runtime;
  auto workspace = platform::desktop::LinuxApplicationWorkspace::open(d.display->name(), runtime.mainQueue());
  auto controller = context::AppController::create(runtime, workspace, nullptr);
  requestOnce(runtime, *controller);
  std::size_t entries = 0;
  const long before = residentKiB();
  for (auto _ : state) entries = requestOnce(runtime, *controller).entries;
  state.counters["rssGrowthKiB"] = static_cast<double>(residentKiB() - before);
  addCacheCounters(state, runtime, *controller, entries);
}
BENCHMARK(BM_RequestAppsCached)->Unit(benchmark::kMillisecond);

void BM_ScanEntries(benchmark::State& state) {
  desktop();
  platform::desktop::DesktopEntryCatalog catalog;
  std::size_t entries = 0;
  for (auto _ : state) entries = catalog.scan().size();
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ScanEntries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
