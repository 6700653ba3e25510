#pragma once

// MenuView: everything the menu window shows, as plain values, in the order
// the window shows it; and MenuAction, every button, switch and checkbox of
// it. The model (MenuModel) builds the view from the server and the update
// checker; the page renders it and sends actions back. Pure values and
// functions, any queue.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

struct MenuView {
  // Header.
  std::string statusText;       // "Streaming", "Connected: N" or "Waiting"
  bool statusActive = false;    // green dot (streaming or a phone connected)
  bool statusPrimary = false;   // primary colour (a phone connected)

  // Update banner.
  bool bannerShown = false;
  std::string bannerVersion;  // "v…" or empty
  std::string bannerNotes;

  // Pairing card.
  std::string qrSvg;        // empty: the placeholder symbol
  std::string pairingCode;  // display form, XXXX-XXXX
  bool copiedCode = false;
  bool confirmRotate = false;
  std::optional<std::string> localAddress;  // "address:port"
  bool copiedIP = false;

  // Remote-access card.
  bool remoteAccessEnabled = false;
  std::string relayStateText;  // "Off", "Connecting…", "Cloud Ready", "Retrying…"
  std::string relayStateKind;  // "disabled", "connecting", "connected", "error"
  std::optional<std::string> remoteID;  // display form, while remote access is on
  bool copiedRemoteID = false;

  // Devices.
  struct Device {
    std::string id;
    std::string name;
    bool isStreaming = false;
    bool isRemote = false;
  };
  std::vector<Device> devices;
  bool showDisconnectAll = false;
  std::optional<std::string> textFocusStatus;  // with at least one device
  bool textFocusNeedsAttention = false;

  // Permissions.
  struct Permission {
    std::string key;  // "accessibility", "screenRecording"
    std::string title;
    std::string detail;
    bool granted = false;
    std::string actionTitle;  // "Open" or "Reset"
    std::string action;       // "openPermission" or "resetScreenRecording"
    std::optional<std::string> help;  // shown after "Open": how to grant it here
  };
  bool allPermissionsGranted = false;
  std::vector<Permission> permissions;

  // Footer.
  std::string updateRow;  // "idle", "checking", "upToDate", "failed", "updateAvailable"
  std::string updateMessage;  // the failure text
  std::string currentVersion;
  bool launchAtLogin = false;
};

struct MenuAction {
  enum class Kind {
    copyCode,
    generateNewCode,
    cancelRotate,
    rotate,
    copyAddress,
    setRemoteAccess,
    copyRemoteID,
    disconnect,
    disconnectAll,
    resetPermissions,
    openPermission,
    resetScreenRecording,
    checkForUpdates,
    downloadUpdate,
    dismissBanner,
    setLaunchAtLogin,
    quit,
  };
  Kind kind;
  std::string argument;  // disconnect: client id; openPermission: key
  bool flag = false;     // setRemoteAccess, setLaunchAtLogin
};

// The view as the page reads it (compact JSON; absent values have no key).
std::string menuViewJson(const MenuView& view);

// An action the page sent: its name and, where it takes one, its value
// ("true"/"false", a client id, a permission key). Nullopt for anything else.
std::optional<MenuAction> parseMenuAction(std::string_view name, std::string_view value);

// "ABCD-EFGH" for codes longer than four characters, else the code.
std::string displayPairingCode(std::string_view code);

}  // namespace corvane::shell
