#pragma once

// UpdateChecker: tells the user when a newer helper is published, and when a
// connected phone speaks a newer protocol than this helper (the phone app was
// updated first). Fetches the release manifest from the update feed 3 s after
// the schedule starts and then daily, on demand from the window, and after a
// newer client was seen. Its status drives the window's update banner and
// update row.
//
// Main queue only; created once by the application and kept for the life of
// the process. Fetch completions and timers hold it weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/queue.hpp"
#include "base/runtime.hpp"

namespace corvane::platform {
class HttpFetcher;
class SettingsStore;
class Workspace;
}  // namespace corvane::platform

namespace corvane::shell {

// The payload of an available update.
struct AvailableUpdate {
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::string downloadURL;
  bool causedByNewerClient = false;
  friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};

struct UpdateStatus {
  enum class Kind { updateAvailable, failed, idle, checking, upToDate };
  Kind kind = Kind::idle;
  AvailableUpdate update;  // updateAvailable
  std::string message;     // failed
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// The release manifest the feed serves; unknown keys are ignored.
struct ReleaseManifest {
  std::string version;
  std::optional<std::int64_t> build;
  std::optional<std::string> downloadURL;
  std::optional<std::string> releaseNotes;
};

// Nullopt when the body is not a manifest (not an object, `version` missing
// or not a string, a known key of the wrong type).
std::optional<ReleaseManifest> decodeReleaseManifest(std::string_view body);

// Compares version texts with digit runs as numbers ("1.10" after "1.9");
// negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);

// The manifest's download address when it is an https URL, else `fallback`.
std::string resolveDownloadURL(const std::optional<std::string>& downloadURL, const std::string& fallback);

// A bundle-style build number: decimal with an optional sign, 0 otherwise.
std::int64_t parseBuildNumber(std::string_view text);

inline constexpr double kFirstCheckDelaySeconds = 3.0;
inline constexpr double kCheckIntervalSeconds = 86400.0;
inline constexpr double kTransientStatusSeconds = 4.0;
inline constexpr double kFeedTimeoutSeconds = 8.0;
// Phones speaking a protocol above this one are newer than the helper.
inline constexpr std::int64_t kNewestKnownProtocol = 4;

inline constexpr std::string_view kCheckFailedMessage = "Couldn't check for updates.";
inline constexpr std::string_view kNewerClientNotes = "Your iPhone is running a newer version of Corvane.";

struct UpdateCheckerConfig {
  std::string currentVersion = "1.0";
  std::int64_t currentBuild = 0;
  // Used when the settings hold no valid override.
  std::string defaultFeedURL;
  // Opened when there is no update, or its address is not https.
  std::string productPageURL;
};

class UpdateChecker : public std::enable_shared_from_this<UpdateChecker> {
 public:
  UpdateChecker(base::Runtime& runtime, std::shared_ptr<platform::HttpFetcher> fetcher,
                std::shared_ptr<platform::Workspace> workspace, std::shared_ptr<platform::SettingsStore> settings,
                UpdateCheckerConfig config);
  ~UpdateChecker();

  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // Runs after status or isBannerDismissed changed.
  std::function<void()> onChange;

  const UpdateStatus& status() const { return status_; }
  bool isBannerDismissed() const { return bannerDismissed_; }
  const std::string& currentVersion() const { return config_.currentVersion; }
  std::int64_t currentBuild() const { return config_.currentBuild; }
  bool newerClientDetected() const { return newerClientDetected_; }
  // The feed in use: the settings' override, else the built-in one.
  std::string feedURL() const;

  // First check after kFirstCheckDelaySeconds, then every day. Once only.
  void startSchedule();
  // Fetches the manifest now; a check in flight is abandoned. A user's check
  // shows its progress and its outcome.
  void checkNow(bool userInitiated);
  std::optional<AvailableUpdate> availableUpdate() const;
  // The available update's download address, else the product page.
  void openDownloadPage();
  // "Later": hides the banner until the next update or newer-client notice.
  void dismissBanner();
  // A phone announced this protocol version.
  void handleNewerClientProtocol(std::int64_t version);

 private:
  void applyResult(bool userInitiated, std::optional<ReleaseManifest> manifest);
  void scheduleTransientReset();
  void setStatus(UpdateStatus status);
  void setBannerDismissed(bool dismissed);

  const base::QueuePtr mainQueue_;
  const std::shared_ptr<platform::HttpFetcher> fetcher_;
  const std::shared_ptr<platform::Workspace> workspace_;
  const std::shared_ptr<platform::SettingsStore> settings_;
  const UpdateCheckerConfig config_;

  UpdateStatus status_;
  bool bannerDismissed_ = false;
  bool newerClientDetected_ = false;
  base::TimerHandle scheduleTimer_;
  // Identifies the check in flight; results of an older one are dropped.
  std::uint64_t checkGeneration_ = 0;
  base::WorkItem transientResetWork_;
};

}  // namespace corvane::shell
