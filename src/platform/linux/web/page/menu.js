// The menu window: renders the state the helper sends over its event stream
// and posts the user's actions back. The helper decides everything; this
// page only draws what it is told, so a reload or a second page shows the
// same thing.
"use strict";

const SVG = "http://www.w3.org/2000/svg";

// Symbols drawn for this page (24-unit grid, stroked unless filled).
const ICONS = {
  "iphone": [["rect", { x: 7, y: 2, width: 10, height: 20, rx: 2 }], ["path", { d: "M11 18h2" }]],
  "iphone.and.arrow.forward": [["rect", { x: 3, y: 2, width: 10, height: 20, rx: 2 }], ["path", { d: "M7 18h2" }],
    ["path", { d: "M15 12h7M19 9l3 3-3 3" }]],
  "arrow.down.circle.fill": [["circle", { cx: 12, cy: 12, r: 10, fill: "currentColor" }],
    ["path", { d: "M12 7v9M8 12l4 4 4-4", stroke: "#fff" }]],
  "doc.on.doc": [["rect", { x: 8, y: 8, width: 12, height: 13, rx: 2 }],
    ["path", { d: "M16 8V5a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v11a2 2 0 0 0 2 2h2" }]],
  "checkmark": [["path", { d: "M5 12l5 5 9-10" }]],
  "arrow.clockwise": [["path", { d: "M20 12a8 8 0 1 1-2.3-5.6" }], ["path", { d: "M20 4v5h-5" }]],
  "network": [["circle", { cx: 12, cy: 12, r: 9 }], ["path", { d: "M3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18" }]],
  "icloud.and.arrow.up": [["path", { d: "M7 19h10a4 4 0 0 0 .6-8 6 6 0 0 0-11.6 1.4A3.5 3.5 0 0 0 7 19z" }],
    ["path", { d: "M12 17v-5M9.5 14.5 12 12l2.5 2.5" }]],
  "xmark.circle.fill": [["circle", { cx: 12, cy: 12, r: 10, fill: "currentColor" }],
    ["path", { d: "M9 9l6 6M15 9l-6 6", stroke: "#fff" }]],
  "character.cursor.ibeam": [["path", { d: "M9 4h6M9 20h6M12 4v16" }]],
  "checkmark.shield.fill": [["path", { d: "M12 2l8 3v6c0 5-3.5 9-8 11-4.5-2-8-6-8-11V5z", fill: "currentColor" }],
    ["path", { d: "M8.5 12l2.5 2.5 4.5-5", stroke: "#fff" }]],
  "checkmark.circle.fill": [["circle", { cx: 12, cy: 12, r: 10, fill: "currentColor" }],
    ["path", { d: "M7.5 12.5l3 3 6-6.5", stroke: "#fff" }]],
  "exclamationmark.triangle.fill": [["path", { d: "M12 3l10 18H2z", fill: "currentColor" }],
    ["path", { d: "M12 10v5M12 18v.5", stroke: "#fff" }]],
  "qrcode": [["rect", { x: 3, y: 3, width: 7, height: 7 }], ["rect", { x: 14, y: 3, width: 7, height: 7 }],
    ["rect", { x: 3, y: 14, width: 7, height: 7 }], ["path", { d: "M14 14h3v3h-3zM18 18h3v3h-3z" }]],
};

function icon(name) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", "icon");
  svg.setAttribute("aria-hidden", "true");
  svg.dataset.symbol = name;
  for (const [tag, attributes] of ICONS[name] || []) {
    const part = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(attributes)) part.setAttribute(key, value);
    svg.append(part);
  }
  return svg;
}

// h("div", {class: "x", id: "y"}, child, "text", ...): an element; texts are
// always text nodes, never markup.
function h(tag, attributes, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on")) element.addEventListener(key.slice(2), value);
    else if (key === "checked") element.checked = true;
    else element.setAttribute(key, value === true ? "" : value);
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    element.append(child);
  }
  return element;
}

function act(name, value) {
  const body = new URLSearchParams({ name, value: value === undefined ? "" : String(value) });
  fetch("action", { method: "POST", body, credentials: "same-origin", cache: "no-store" }).catch(() => {});
}

// Copies go to this computer's clipboard through the helper; the browser's
// own clipboard gets the same text, for a browser on another machine (a
// forwarded port).
function copyAction(name, text) {
  return () => {
    act(name);
    if (text && navigator.clipboard) navigator.clipboard.writeText(text).catch(() => {});
  };
}

function button(id, label, action, options) {
  const o = options || {};
  return h("button", { id, type: "button", class: o.class, title: o.title, "aria-label": o.ariaLabel,
    onclick: action }, o.icon ? icon(o.icon) : null, label);
}

// The QR code comes as an SVG document drawn by the helper.
function qrCode(markup) {
  if (markup) {
    const parsed = new DOMParser().parseFromString(markup, "image/svg+xml");
    const root = parsed.documentElement;
    if (root && root.namespaceURI === SVG && !parsed.querySelector("parsererror")) {
      for (const script of root.querySelectorAll("script, foreignObject")) script.remove();
      return h("div", { id: "qr", class: "qr", role: "img", "aria-label": "Pairing QR code" },
        document.importNode(root, true));
    }
  }
  return h("div", { id: "qr", class: "qr" }, icon("qrcode"));
}

function header(s) {
  return h("header", { class: "header" },
    h("div", { class: "badge" }, icon("iphone.and.arrow.forward")),
    h("div", {},
      h("div", { class: "title" }, "Corvane Helper"),
      h("div", { id: "status", class: "status" + (s.statusPrimary ? " primary" : "") },
        h("span", { class: "dot" + (s.statusActive ? " active" : "") }),
        h("span", { id: "status-text" }, s.statusText))));
}

function banner(s) {
  if (!s.bannerShown) return null;
  return h("section", { id: "update-banner", class: "banner" },
    h("div", { class: "headline" }, icon("arrow.down.circle.fill"), "Update Available",
      s.bannerVersion ? h("span", { class: "version" }, s.bannerVersion) : null),
    h("div", { id: "update-notes" }, s.bannerNotes),
    h("div", { class: "buttons" },
      button("banner-later", "Later", () => act("dismissBanner")),
      button("banner-download", "Download Update", () => act("downloadUpdate"), { class: "prominent" })));
}

function pairingCard(s) {
  const rows = [
    h("div", { class: "pairing" }, qrCode(s.qrSvg),
      h("div", { class: "code-block" },
        h("div", { class: "caption" }, "Pairing Code"),
        h("div", { id: "pairing-code", class: "code" }, s.pairingCode),
        s.copiedCode
          ? button("copy-code", "Copied", copyAction("copyCode", s.pairingCode.replace("-", "")), { icon: "checkmark" })
          : button("copy-code", "Copy", copyAction("copyCode", s.pairingCode.replace("-", "")), { icon: "doc.on.doc" }),
        button("generate-code", "Generate new code", () => act("generateNewCode"), { icon: "arrow.clockwise" }))),
  ];
  if (s.confirmRotate) {
    rows.push(h("div", { id: "confirm-rotate", class: "confirm" },
      h("div", { class: "caption" }, "Disconnect active devices?"),
      h("div", { class: "buttons" },
        button("rotate-cancel", "Cancel", () => act("cancelRotate")),
        button("rotate-confirm", "Rotate", () => act("rotate"), { class: "destructive" }))));
  }
  if (s.localAddress) {
    rows.push(h("div", { class: "pill" }, icon("network"), h("span", { id: "local-address" }, s.localAddress),
      button("copy-ip", s.copiedIP ? "Copied" : "IP", copyAction("copyAddress", s.localAddress),
        { class: "borderless" })));
  }
  return h("section", { id: "pairing", class: "card" }, rows);
}

function remoteCard(s) {
  const toggle = h("input", { id: "remote-access", type: "checkbox", role: "switch", class: "switch",
    "aria-label": "Remote Access", checked: s.remoteAccessEnabled,
    onchange: (event) => act("setRemoteAccess", event.target.checked) });
  const dotClass = { connected: " active", connecting: " connecting", error: " error" }[s.relayStateKind] || "";
  return h("section", { id: "remote", class: "card" },
    h("label", { class: "switch-row" }, "Remote Access", toggle),
    h("div", { class: "relay" }, h("span", { class: "dot small" + dotClass }),
      h("span", { id: "relay-state" }, s.relayStateText)),
    s.remoteAccessEnabled && s.remoteID
      ? h("div", { class: "pill" }, icon("icloud.and.arrow.up"), h("span", { id: "remote-id" }, s.remoteID),
        button("copy-remote-id", s.copiedRemoteID ? "Copied" : "ID", copyAction("copyRemoteID", s.remoteID),
          { class: "borderless" }))
      : null);
}

function devices(s) {
  const list = s.devices.length === 0
    ? [h("div", { id: "no-devices", class: "empty" }, "No connected devices")]
    : s.devices.map((d) => h("div", { class: "device", "data-id": d.id },
      icon("iphone"),
      h("span", { class: "name" }, d.name),
      d.isStreaming ? h("span", { class: "streaming" }, "Streaming screen") : null,
      d.isRemote ? h("span", { class: "tag" }, "Remote") : null,
      h("button", { type: "button", class: "disconnect", "aria-label": "Disconnect " + d.name,
        title: "Disconnect " + d.name, onclick: () => act("disconnect", d.id) }, icon("xmark.circle.fill"))));
  if (s.devices.length > 0 && s.textFocusStatus !== undefined) {
    list.push(h("div", { id: "text-focus", class: "focus" + (s.textFocusNeedsAttention ? " needs" : ""),
      title: "Lets the iPhone raise its keyboard when you click into a text field on this computer" },
    icon("character.cursor.ibeam"), s.textFocusStatus));
  }
  return h("section", { id: "devices", class: "devices" },
    h("div", { class: "section-head" }, "Devices",
      s.showDisconnectAll ? button("disconnect-all", "Disconnect All", () => act("disconnectAll")) : null),
    list);
}

const RESET_HELP = "Reset stale permission entries and relaunch Helper";

function permissions(s) {
  const reset = button("reset-permissions", "Reset", () => act("resetPermissions"), { title: RESET_HELP });
  if (s.allPermissionsGranted) {
    return h("section", { id: "permissions", class: "granted" }, icon("checkmark.shield.fill"),
      h("span", { class: "grow" }, "All permissions granted"), reset);
  }
  return h("section", { id: "permissions", class: "devices" },
    h("div", { class: "section-head" }, "Permissions", reset),
    s.permissions.map((p) => h("div", { class: "permission", "data-key": p.key },
      p.granted ? h("span", { class: "ok" }, icon("checkmark.circle.fill"))
        : h("span", { class: "missing" }, icon("exclamationmark.triangle.fill")),
      h("div", { class: "text" }, h("div", {}, p.title), h("div", { class: "detail" }, p.detail),
        p.help ? h("div", { class: "help" }, p.help) : null),
      p.granted ? null : button(null, p.actionTitle,
        () => act(p.action, p.action === "openPermission" ? p.key : ""), { class: "borderless" }))));
}

function footer(s) {
  let row;
  switch (s.updateRow) {
    case "checking":
      row = [h("span", { class: "spinner", role: "progressbar" }), "Checking…"];
      break;
    case "upToDate":
      row = [h("span", { class: "ok" }, icon("checkmark.circle.fill")), "Up to date"];
      break;
    case "failed":
      row = [h("span", { class: "failed" }, s.updateMessage)];
      break;
    case "updateAvailable":
      row = [button("footer-download", "Download Update", () => act("downloadUpdate"))];
      break;
    default:
      row = [button("check-updates", "Check for Updates", () => act("checkForUpdates")),
        h("span", { class: "version" }, "v" + s.currentVersion)];
  }
  return h("footer", { class: "footer" },
    h("div", { id: "update-row", class: "update-row" }, row),
    h("label", { class: "login" },
      h("input", { id: "launch-at-login", type: "checkbox", checked: s.launchAtLogin,
        onchange: (event) => act("setLaunchAtLogin", event.target.checked) }), "Launch at Login"),
    h("div", { class: "quit-row" }, button("quit", "Quit", () => act("quit"))));
}

function render(s) {
  const menu = document.getElementById("menu");
  menu.replaceChildren(header(s), banner(s) || "", pairingCard(s), remoteCard(s), devices(s), permissions(s),
    h("hr", {}), footer(s));
  menu.removeAttribute("aria-busy");
  document.body.dataset.renders = String(Number(document.body.dataset.renders || 0) + 1);
}

const events = new EventSource("events");
events.onmessage = (event) => {
  document.body.classList.remove("offline");
  render(JSON.parse(event.data));
};
events.onerror = () => document.body.classList.add("offline");
