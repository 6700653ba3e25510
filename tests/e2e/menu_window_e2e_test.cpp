// The menu window as a user sees it: the real helper serves the page, a
// private headless Chromium shows it, and the test clicks through it. The QR
// code in a screenshot decodes (zbar) to the printed pairing URL; a phone
// that connects appears without a reload; "Generate new code" asks first
// while a phone is connected and "Cancel" keeps the code; the remote-access
// switch reaches the settings; a newer manifest on a local HTTPS feed shows
// the update banner, "Later" hides it, and a phone with a newer protocol
// brings it back. Requests without the token, from
// another origin or for another host name are refused.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "helper_process.hpp"
#include "support/headless_chromium.hpp"
#include "support/https_test_server.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessChromium;
using testing::HelperProcess;

namespace fs = std::filesystem;

std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A script that resolves once `condition` holds. It fails only after the
// page has been quiet (no change to its document) for a while, never on a
// total: a slow machine makes it wait longer, not fail.
std::string waitFor(const std::string& condition) {
  return "new Promise((resolve, reject) => {"
         "  const test = () => { try { return !!(" + condition + "); } catch (e) { return false; } };"
         "  if (test()) return resolve(true);"
         "  let quiet;"
         "  const arm = () => { clearTimeout(quiet); quiet = setTimeout(() => { observer.disconnect();"
         "    reject(new Error('the page went quiet before: ' + " + "String.raw`" + condition + "`)); }, 15000); };"
         "  const observer = new MutationObserver(() => {"
         "    if (test()) { observer.disconnect(); clearTimeout(quiet); resolve(true); } else arm(); });"
         "  observer.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});"
         "  arm();"
         "})";
}

std::string click(const std::string& selector) {
  return "document.querySelector(" + std::string("'") + selector + "').click(), true";
}

int statusOf(std::uint16_t port, const std::string& target, const std::string& host, const std::string& origin) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::beast::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return -1;
  http::request<http::string_body> request{http::verb::get, target, 11};
  request.set(http::field::host, host);
  if (!origin.empty()) request.set(http::field::origin, origin);
  http::write(socket, request, ec);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, ec);
  return ec ? -1 : static_cast<int>(response.result_int());
}

class MenuWindowE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(testing::helperExecutable().c_str(), X_OK) != 0 ||
        ::access(testing::phoneExecutable().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "build corvane-helper and corvane-phone first";
    }
    if (testing::chromiumExecutable().empty()) GTEST_SKIP() << "chromium is not installed";
    if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  }
};

TEST_F(MenuWindowE2ETest, PairingDevicesRotationRemoteAccessUpdatesAndRefusals) {
  testing::TestCertificates certificates("localhost");
  ASSERT_TRUE(certificates.ok) << "openssl could not make the test certificates";
  testing::TestHttpsServer feed(certificates,
                                {{"/feed.json", R"({"version":"9.9","releaseNotes":"Sharper streams"})"}});

  // A home whose settings point the update feed at the local server.
  std::string home = (fs::temp_directory_path() / "corvane-menu-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(home.data()));
  const fs::path configDir = fs::path(home) / "config" / "corvane-helper";
  fs::create_directories(configDir);
  fs::permissions(configDir, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path settingsFile = configDir / "settings.json";
  std::ofstream(settingsFile) << R"({"pallimo.updateFeedURL":"https://localhost:)" << feed.port()
                              << R"(/feed.json"})";
  fs::permissions(settingsFile, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  {
    HelperProcess helper(home, {"SSL_CERT_FILE=" + (certificates.dir / "ca.pem").string()});
    ASSERT_TRUE(helper.waitForLine("Menu window: ")) << "no menu window";
    std::string windowURL;
    for (const auto& line : helper.lines()) {
      if (line.rfind("Menu window: ", 0) == 0) windowURL = line.substr(13);
    }
    const auto pairingURL = helper.waitForPairingURL();
    ASSERT_TRUE(pairingURL);
    ASSERT_EQ(windowURL.rfind("http://127.0.0.1:", 0), 0u) << windowURL;
    const auto port = static_cast<std::uint16_t>(std::stoi(windowURL.substr(17)));
    const std::string token = windowURL.substr(windowURL.find('/', 17));

    // Refusals, as any program on this machine or a web site would meet them.
    const std::string host = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(statusOf(port, token, host, ""), 200);
    EXPECT_EQ(statusOf(port, "/", host, ""), 404) << "without the token";
    EXPECT_EQ(statusOf(port, token, host, "http://evil.example"), 403) << "foreign Origin";
    EXPECT_EQ(statusOf(port, token, "evil.example:" + std::to_string(port), ""), 421) << "foreign Host";

    HeadlessChromium browser;
    ASSERT_TRUE(browser.ok()) << browser.error();
    ASSERT_TRUE(browser.navigate(windowURL)) << browser.error();
    // The navigation replaces the document the first scripts may run in.
    std::optional<std::string> loaded;
    for (int attempt = 0; attempt < 50 && !loaded; ++attempt) {
      loaded = browser.evaluate("location.href === '" + windowURL + "' && " + waitFor("document.getElementById('pairing-code')"));
      if (!loaded) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(loaded, "true") << browser.error();
    ASSERT_EQ(browser.evaluate("window.stayedOnPage = true"), "true");

    // The QR code on screen is the pairing URL.
    const auto rect = browser.evaluate(
        "(() => { const r = document.getElementById('qr').getBoundingClientRect();"
        " return [r.x, r.y, r.width, r.height].join(' '); })()");
    ASSERT_TRUE(rect) << browser.error();
    double x = 0, y = 0, width = 0, height = 0;
    std::istringstream(*rect) >> x >> y >> width >> height;
    ASSERT_GT(width, 50.0) << *rect;
    const auto png = browser.screenshot(x, y, width, height, 4.0);
    ASSERT_TRUE(png) << browser.error();
    const auto bytes = base::base64Decode(*png);
    ASSERT_TRUE(bytes);
    const fs::path shot = fs::path(home) / "qr.png";
    std::ofstream(shot, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                static_cast<std::streamsize>(bytes->size()));
    EXPECT_EQ(commandOutput("zbarimg --raw -q " + shot.string() + " 2>/dev/null"), *pairingURL);

    EXPECT_EQ(browser.evaluate("document.getElementById('status-text').textContent"), "Waiting");
    EXPECT_EQ(browser.evaluate("!!document.getElementById('no-devices')"), "true");

    // A phone connects: its row appears in the open page.
    auto phone = testing::startPhone(*pairingURL, {"session", "--name", "Menu Phone"});
    ASSERT_EQ(browser.evaluate(waitFor("[...document.querySelectorAll('.device .name')]"
                                       ".some(e => e.textContent === 'Menu Phone')")),
              "true")
        << browser.error() << phone->drainStderr();
    EXPECT_EQ(browser.evaluate("document.getElementById('status-text').textContent"), "Connected: 1");
    EXPECT_EQ(browser.evaluate("window.stayedOnPage === true"), "true") << "updated without a reload";

    // "Generate new code" asks first; "Cancel" keeps the code.
    const auto code = browser.evaluate("document.getElementById('pairing-code').textContent");
    ASSERT_TRUE(code && code->size() == 9) << code.value_or("");
    ASSERT_EQ(browser.evaluate(click("#generate-code")), "true");
    ASSERT_EQ(browser.evaluate(waitFor("document.getElementById('confirm-rotate')")), "true") << browser.error();
    EXPECT_NE(browser.evaluate("document.getElementById('confirm-rotate').textContent")
                  ->find("Disconnect active devices?"),
              std::string::npos);
    ASSERT_EQ(browser.evaluate(click("#rotate-cancel")), "true");
    ASSERT_EQ(browser.evaluate(waitFor("!document.getElementById('confirm-rotate')")), "true") << browser.error();
    EXPECT_EQ(browser.evaluate("document.getElementById('pairing-code').textContent"), code);
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('.device').length"), "1") << "the phone stays";

    // The remote-access switch changes the setting.
    ASSERT_EQ(browser.evaluate(click("#remote-access")), "true");
    ASSERT_EQ(browser.evaluate(waitFor("document.getElementById('remote-id')")), "true") << browser.error();
    EXPECT_EQ(browser.evaluate("document.getElementById('remote-access').checked"), "true");
    EXPECT_NE(readFile(settingsFile).find("\"pallimo.remoteAccessEnabled\":true"), std::string::npos)
        << readFile(settingsFile);

    // A newer manifest on the feed: the banner (from the check 3 s after
    // start, or from "Check for Updates" if that has not run yet), then
    // "Later" hides it.
    ASSERT_EQ(browser.evaluate("document.getElementById('check-updates')?.click(), true"), "true");
    ASSERT_EQ(browser.evaluate(waitFor("document.getElementById('update-banner')")), "true") << browser.error();
    const auto banner = browser.evaluate("document.getElementById('update-banner').textContent");
    EXPECT_NE(banner->find("Update Available"), std::string::npos) << *banner;
    EXPECT_NE(banner->find("v9.9"), std::string::npos) << *banner;
    EXPECT_NE(banner->find("Sharper streams"), std::string::npos) << *banner;
    ASSERT_EQ(browser.evaluate(click("#banner-later")), "true");
    ASSERT_EQ(browser.evaluate(waitFor("!document.getElementById('update-banner')")), "true") << browser.error();
    EXPECT_EQ(browser.evaluate("!!document.getElementById('footer-download')"), "true")
        << "the footer still offers the download";

    // A phone that speaks a newer protocol brings the banner back, with its
    // own reason.
    auto newer = testing::startPhone(*pairingURL, {"session", "--name", "Newer Phone", "--protocol-version", "5"});
    ASSERT_EQ(browser.evaluate(waitFor("document.getElementById('update-banner')")), "true") << browser.error();
    EXPECT_TRUE(browser.evaluate("document.getElementById('update-banner').textContent").value_or("").find(
                    "v9.9") != std::string::npos)
        << "the known update stays in the banner";

    newer->closeStdin();
    newer->wait(10s);
    phone->closeStdin();
    phone->wait(10s);
    EXPECT_EQ(helper.stop(), 0);
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

}  // namespace
}  // namespace corvane
