/*
 * Turns the menu's plain values into JSON for the page, and the page's replies back into typed
 * actions. On the way out, menuViewJson passes fields through the member overloads, so a field's
 * C++ type decides how it is written. On the way in, parseMenuAction accepts a name and value only
 * in an expected form and yields nullopt otherwise. No state is kept between calls. The key and
 * action names are the contract with the page, so a rename has to happen on both sides.
 */
#include "shell/menu_view.hpp"

#include <utility>

#include "protocol/json_writer.hpp"

namespace corvane::shell {

namespace {

void member(protocol::JsonWriter& w, std::string_view key, const std::string& value) {
  w.key(key);
  w.string(value);
}
// A string literal passed as the value would land in this overload, since C++ prefers
// pointer-to-bool over building a std::string; wrap literals in std::string first.
void member(protocol::JsonWriter& w, std::string_view key, bool value) {
  w.key(key);
  w.boolean(value);
}
// An absent value leaves its key out.
void member(protocol::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  w.key(key);
  w.string(*value);
}

}  // namespace

std::string menuViewJson(const MenuView& view) {
  protocol::JsonWriter w;
  w.beginObject();
  member(w, "statusText", view.statusText);
  member(w, "statusActive", view.statusActive);
  member(w, "statusPrimary", view.statusPrimary);
  member(w, "bannerShown", view.bannerShown);
  member(w, "bannerVersion", view.bannerVersion);
  member(w, "bannerNotes", view.bannerNotes);
  member(w, "qrSvg", view.qrSvg);
  member(w, "pairingCode", view.pairingCode);
  member(w, "copiedCode", view.copiedCode);
  member(w, "confirmRotate", view.confirmRotate);
  member(w, "localAddress", view.localAddress);
  member(w, "copiedIP", view.copiedIP);
  member(w, "remoteAccessEnabled", view.remoteAccessEnabled);
  member(w, "relayStateText", view.relayStateText);
  member(w, "relayStateKind", view.relayStateKind);
  member(w, "remoteID", view.remoteID);
  member(w, "copiedRemoteID", view.copiedRemoteID);
  // An empty list still writes its key with an empty array, unlike an absent optional, which
  // leaves no key at all.
  w.key("devices");
  w.beginArray();
  for (const auto& device : view.devices) {
    w.beginObject();
    member(w, "id", device.id);
    member(w, "name", device.name);
    member(w, "isStreaming", device.isStreaming);
    member(w, "isRemote", device.isRemote);
    w.endObject();
  }
  w.endArray();
  member(w, "showDisconnectAll", view.showDisconnectAll);
  member(w, "textFocusStatus", view.textFocusStatus);
  member(w, "textFocusNeedsAttention", view.textFocusNeedsAttention);
  member(w, "allPermissionsGranted", view.allPermissionsGranted);
  w.key("permissions");
  w.beginArray();
  for (const auto& permission : view.permissions) {
    w.beginObject();
    member(w, "key", permission.key);
    member(w, "title", permission.title);
    member(w, "detail", permission.detail);
    member(w, "granted", permission.granted);
    member(w, "actionTitle", permission.actionTitle);
    member(w, "action", permission.action);
    member(w, "help", permission.help);
    w.endObject();
  }
  w.endArray();
  member(w, "updateRow", view.updateRow);
  member(w, "updateMessage", view.updateMessage);
  member(w, "currentVersion", view.currentVersion);
  member(w, "launchAtLogin", view.launchAtLogin);
  w.endObject();
  return std::move(w.text());
}

std::optional<MenuAction> parseMenuAction(std::string_view name, std::string_view value) {
  using Kind = MenuAction::Kind;
  struct Entry {
    std::string_view name;
    Kind kind;
  };
  static constexpr Entry kPlain[] = {
      {"copyCode", Kind::copyCode},
      {"generateNewCode", Kind::generateNewCode},
      {"cancelRotate", Kind::cancelRotate},
      {"rotate", Kind::rotate},
      {"copyAddress", Kind::copyAddress},
      {"copyRemoteID", Kind::copyRemoteID},
      {"disconnectAll", Kind::disconnectAll},
      {"resetPermissions", Kind::resetPermissions},
      {"resetScreenRecording", Kind::resetScreenRecording},
      {"checkForUpdates", Kind::checkForUpdates},
      {"downloadUpdate", Kind::downloadUpdate},
      {"dismissBanner", Kind::dismissBanner},
      {"quit", Kind::quit},
  };
  for (const auto& entry : kPlain) {
    // These actions take no value, so a non-empty one rejects the message: quit with an empty
    // value parses, quit with the value 1 gives nullopt.
    if (entry.name == name) return value.empty() ? std::optional<MenuAction>(MenuAction{entry.kind, {}, false}) : std::nullopt;
  }
  if (name == "setRemoteAccess" || name == "setLaunchAtLogin") {
    // The match is exact and case-sensitive; True or 1 is refused rather than read as false.
    if (value != "true" && value != "false") return std::nullopt;
    return MenuAction{name == "setRemoteAccess" ? Kind::setRemoteAccess : Kind::setLaunchAtLogin, {}, value == "true"};
  }
  if (name == "disconnect") {
    // A UUID's text; anything else names no session.
    if (value.empty() || value.size() > 64) return std::nullopt;
    // Here value holds 1 to 64 bytes. It is copied so that the action does not depend on the
    // caller's buffer.
    return MenuAction{Kind::disconnect, std::string(value), false};
  }
  if (name == "openPermission") {
    if (value != "accessibility" && value != "screenRecording") return std::nullopt;
    return MenuAction{Kind::openPermission, std::string(value), false};
  }
  return std::nullopt;
}

// Splits once, after the fourth byte: ABCDEFGH becomes ABCD-EFGH, ABCDE becomes ABCD-E, and ABCD
// stays whole. Pass the raw code, as one already in display form would gain a second hyphen.
std::string displayPairingCode(std::string_view code) {
  if (code.size() <= 4) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

}  // namespace corvane::shell
