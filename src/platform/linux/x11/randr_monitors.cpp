/*
 * Builds a monitor list by trying three sources in turn, each used when the one before yields
 * nothing: RandR 1.5 monitors, CRTCs, then the whole root window. The result is then normalised so
 * that one entry is primary, which chooseMonitor relies on for its fallback. The watcher is
 * separate from this: it selects RandR events on its own connection, notes relevant ones in a flag
 * and calls back once per round of events. It carries no monitor data, so the receiver has to
 * enumerate again.
 */
#include "platform/linux/x11/randr_monitors.hpp"

#include <unistd.h>
#include <xcb/randr.h>

#include <cstdlib>

#include "platform/linux/x11/xcb_connection.hpp"

namespace corvane::platform::x11 {

namespace {

// An empty result covers both a failed request and a server that lists no usable monitor;
// enumerateMonitors then turns to the CRTCs.
std::vector<MonitorInfo> monitorsFromRandr15(XcbConnection& connection) {
  std::vector<MonitorInfo> monitors;
  xcb_connection_t* c = connection.raw();
  // The last argument, 1, asks for active monitors only.
  XcbReply<xcb_randr_get_monitors_reply_t> reply{
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection.root(), 1), nullptr)};
  if (!reply) return monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    if (m->width == 0 || m->height == 0) continue;
    MonitorInfo info;
    info.id = m->name;
    info.name = connection.atomName(m->name);
    info.x = m->x;
    info.y = m->y;
    info.width = m->width;
    info.height = m->height;
    info.primary = m->primary != 0;
    monitors.push_back(std::move(info));
  }
  return monitors;
}

// Servers older than RandR 1.5: one monitor per active CRTC, named after its
// first output, identified by the CRTC.
std::vector<MonitorInfo> monitorsFromCrtcs(XcbConnection& connection) {
  std::vector<MonitorInfo> monitors;
  xcb_connection_t* c = connection.raw();
  XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources{xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, connection.root()), nullptr)};
  if (!resources) return monitors;
  // This reply may be null; then no entry is marked here and enumerateMonitors promotes the first
  // one.
  XcbReply<xcb_randr_get_output_primary_reply_t> primary{
      xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, connection.root()), nullptr)};
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
  for (int i = 0; i < count; ++i) {
    XcbReply<xcb_randr_get_crtc_info_reply_t> crtc{
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp), nullptr)};
    // A CRTC without a mode is switched off and shows nothing, so it is not a monitor.
    if (!crtc || crtc->mode == XCB_NONE || crtc->width == 0 || crtc->height == 0) continue;
    MonitorInfo info;
    info.id = crtcs[i];
    info.x = crtc->x;
    info.y = crtc->y;
    info.width = crtc->width;
    info.height = crtc->height;
    const xcb_randr_output_t* outputs = xcb_randr_get_crtc_info_outputs(crtc.get());
    const int outputCount = xcb_randr_get_crtc_info_outputs_length(crtc.get());
    for (int o = 0; o < outputCount; ++o) {
      // A CRTC can drive several outputs (mirroring); it counts as primary when any of them is,
      // not just the first, which supplies the name.
      if (primary && outputs[o] == primary->output) info.primary = true;
    }
    if (outputCount > 0) {
      XcbReply<xcb_randr_get_output_info_reply_t> output{xcb_randr_get_output_info_reply(
          c, xcb_randr_get_output_info(c, outputs[0], resources->config_timestamp), nullptr)};
      if (output) {
        info.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
                         static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get())));
      }
    }
    monitors.push_back(std::move(info));
  }
  return monitors;
}

}  // namespace

std::vector<MonitorInfo> enumerateMonitors(XcbConnection& connection) {
  std::vector<MonitorInfo> monitors;
  if (connection.hasRandrMonitors()) monitors = monitorsFromRandr15(connection);
  if (monitors.empty() && connection.hasRandr()) monitors = monitorsFromCrtcs(connection);
  // Last resort, which keeps the list from being empty: the position stays 0,0 and the size is
  // that of the root window.
  if (monitors.empty()) {
    const xcb_screen_t* screen = connection.screen();
    MonitorInfo whole;
    whole.id = connection.root();
    whole.name = "screen";
    whole.width = screen->width_in_pixels;
    whole.height = screen->height_in_pixels;
    monitors.push_back(whole);
  }
  // Exactly one main display: the first primary, else the first monitor.
  bool seenPrimary = false;
  // With primary flags 0,1,1 the third is cleared, giving 0,1,0; with 0,0 none is seen and the
  // first is set below, giving 1,0.
  for (auto& m : monitors) {
    if (m.primary && seenPrimary) m.primary = false;
    seenPrimary = seenPrimary || m.primary;
  }
  if (!seenPrimary) monitors.front().primary = true;
  return monitors;
}

// The result points into `monitors`, so it is valid only while that vector lives unchanged. An id
// that has gone falls back: with monitors 5 and 7, 7 being primary, asking for 9 returns 7.
const MonitorInfo* chooseMonitor(const std::vector<MonitorInfo>& monitors, std::uint32_t id) {
  for (const auto& m : monitors) {
    if (m.id == id) return &m;
  }
  for (const auto& m : monitors) {
    if (m.primary) return &m;
  }
  return monitors.empty() ? nullptr : &monitors.front();
}

RandrMonitorWatcher::RandrMonitorWatcher() = default;

RandrMonitorWatcher::~RandrMonitorWatcher() { stop(); }

// A second start while running returns true and drops the new callback; call stop() first to
// replace it.
bool RandrMonitorWatcher::start(const std::string& displayName, std::function<void()> onChange) {
  if (thread_) return true;
  connection_ = XcbConnection::open(displayName);
  if (!connection_ || !connection_->hasRandr()) {
    connection_.reset();
    return false;
  }
  xcb_randr_select_input(connection_->raw(), connection_->root(),
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
  xcb_flush(connection_->raw());
  const std::uint8_t base = connection_->randrEventBase();
  // Reset before the thread exists; from then on both handlers run on that thread, so the flag
  // needs no lock.
  changed_ = false;
  XcbEventThread::Handlers handlers;
  handlers.onEvent = [this, base](const xcb_generic_event_t& event) {
    // The top bit marks events sent by a client and is not part of the type. With an event base of
    // 89, types 89 and 90 match.
    const std::uint8_t type = event.response_type & 0x7f;
    if (type == base + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == base + XCB_RANDR_NOTIFY) changed_ = true;
  };
  // Runs after a batch of events: twenty notifications in one round set the flag twenty times but
  // make one call.
  handlers.onRoundEnd = [this, onChange = std::move(onChange)] {
    if (!changed_) return;
    changed_ = false;
    if (onChange) onChange();
  };
  thread_ = XcbEventThread::start(connection_->raw(), std::move(handlers));
  if (!thread_) connection_.reset();
  return thread_ != nullptr;
}

// The thread goes first because it reads from the raw connection that is closed next.
void RandrMonitorWatcher::stop() {
  thread_.reset();
  connection_.reset();
}

}  // namespace corvane::platform::x11
