/*
 * Decides whether a newer release should be offered, and keeps the answer as a status that a
 * listener follows through onChange. Checks start from the timer, a user's request or a phone with
 * a newer protocol, and meet in checkNow, which fetches the feed and hands the decoded manifest,
 * or none, to applyResult. That method compares versions and picks the next status; setStatus and
 * setBannerDismissed store and announce changes. The free functions parse and compare without
 * touching the checker.
 */
#include "shell/update_checker.hpp"

#include <utility>

#include "base/assert_on.hpp"
#include "base/weak.hpp"
#include "platform/http_fetcher.hpp"
#include "platform/settings_store.hpp"
#include "platform/workspace.hpp"
#include "protocol/json_value.hpp"
#include "protocol/pairing_identity.hpp"
#include "protocol/protocol_constants.hpp"

namespace corvane::shell {

namespace {

bool isSpaceOrNewline(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpaceOrNewline(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpaceOrNewline(text.back())) text.remove_suffix(1);
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A member that may be absent or null; otherwise it must have `kind`.
// Returns false for a member of another type.
bool optionalMember(const protocol::JsonValue& object, std::string_view key, protocol::JsonValue::Kind kind,
                    const protocol::JsonValue** out) {
  *out = nullptr;
  const protocol::JsonValue* member = object.find(key);
  if (!member || member->isNull()) return true;
  if (member->kind != kind) return false;
  *out = member;
  return true;
}

}  // namespace

std::optional<ReleaseManifest> decodeReleaseManifest(std::string_view body) {
  const auto parsed = protocol::parseJson(body);
  if (!parsed.value || !parsed.value->isObject()) return std::nullopt;
  const protocol::JsonValue& object = *parsed.value;
  const protocol::JsonValue* version = object.find("version");
  if (!version || version->kind != protocol::JsonValue::Kind::string) return std::nullopt;
  ReleaseManifest manifest;
  manifest.version = version->text;

  const protocol::JsonValue* member = nullptr;
  if (!optionalMember(object, "build", protocol::JsonValue::Kind::number, &member)) return std::nullopt;
  if (member) {
    auto build = member->asInt64();
    // A number that does not convert to a 64-bit integer rejects the whole manifest rather than
    // counting as absent.
    if (!build) return std::nullopt;
    manifest.build = *build;
  }
  if (!optionalMember(object, "downloadURL", protocol::JsonValue::Kind::string, &member)) return std::nullopt;
  if (member) manifest.downloadURL = member->text;
  if (!optionalMember(object, "releaseNotes", protocol::JsonValue::Kind::string, &member)) return std::nullopt;
  if (member) manifest.releaseNotes = member->text;
  return manifest;
}

// Walks both texts in step, digit run against digit run and byte against byte. Runs are never
// converted to integers, so a long one cannot overflow. 1.10 against 1.9 meets runs of two and one
// digits and gives 1; 1.02 against 1.2 gives 0 once the zero is skipped.
int compareVersions(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      // Digit runs compare by value: skip leading zeros, then the longer run
      // is larger, then the first differing digit decides.
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
      for (; i < ei; ++i, ++j) {
        if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
      }
      continue;
    }
    // Bytes compare as unsigned so that the order of non-ASCII text does not depend on whether
    // char is signed.
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // Everything so far was equal, so the text with something left ranks higher: 1.0.1 follows 1.0,
  // and so does 1.0.0.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string resolveDownloadURL(const std::optional<std::string>& downloadURL, const std::string& fallback) {
  if (!downloadURL) return fallback;
  const std::string_view candidate = trimmed(*downloadURL);
  if (candidate.empty() || !protocol::isHttpURLWithHost(candidate)) return fallback;
  const std::string_view scheme = candidate.substr(0, candidate.find(':'));
  // Five characters rule out plain http. The loop then folds ASCII case by hand, so HTTPS is
  // accepted too, and the address keeps its original spelling.
  if (scheme.size() != 5) return fallback;
  for (std::size_t k = 0; k < 5; ++k) {
    const char c = scheme[k];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "https"[k]) return fallback;
  }
  return std::string(candidate);
}

std::int64_t parseBuildNumber(std::string_view text) {
  if (text.empty()) return 0;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the loop cannot overflow.
  // Leading zeros count towards the eighteen; -7 gives -7, while 12a and a lone sign give 0.
  if (text.empty() || text.size() > 18) return 0;
  std::int64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return 0;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

UpdateChecker::UpdateChecker(base::Runtime& runtime, std::shared_ptr<platform::HttpFetcher> fetcher,
                             std::shared_ptr<platform::Workspace> workspace,
                             std::shared_ptr<platform::SettingsStore> settings, UpdateCheckerConfig config)
    : mainQueue_(runtime.mainQueue()),
      fetcher_(std::move(fetcher)),
      workspace_(std::move(workspace)),
      settings_(std::move(settings)),
      config_(std::move(config)) {}

UpdateChecker::~UpdateChecker() {
  scheduleTimer_.cancel();
  transientResetWork_.cancel();
}

std::string UpdateChecker::feedURL() const {
  if (settings_) {
    // Read anew for each check, so a changed setting applies from the next one on; a value that
    // fails the URL test falls through to the default.
    if (auto value = settings_->stringValue(std::string(protocol::kUpdateFeedURLKey))) {
      const std::string_view candidate = trimmed(*value);
      if (protocol::isHttpURLWithHost(candidate)) return std::string(candidate);
    }
  }
  return config_.defaultFeedURL;
}

void UpdateChecker::startSchedule() {
  CORVANE_ASSERT_ON(mainQueue_);
  if (scheduleTimer_) return;
  scheduleTimer_ = mainQueue_->scheduleRepeating(
      kFirstCheckDelaySeconds, kCheckIntervalSeconds, 60.0,
      base::weakCallback(weak_from_this(), [](UpdateChecker& self) { self.checkNow(false); }));
}

void UpdateChecker::checkNow(bool userInitiated) {
  CORVANE_ASSERT_ON(mainQueue_);
  // A reset left from the previous outcome must not fire during this check, whose own result
  // settles the status.
  transientResetWork_.cancel();
  // The callback keeps this number: if the daily check took 5 and a user's check takes 6 before
  // the first reply arrives, reply 5 no longer matches and is dropped.
  const std::uint64_t generation = ++checkGeneration_;
  if (userInitiated) setStatus({UpdateStatus::Kind::checking, {}, {}});
  if (!fetcher_) {
    applyResult(userInitiated, std::nullopt);
    return;
  }
  platform::HttpRequest request;
  request.url = feedURL();
  request.timeoutSeconds = kFeedTimeoutSeconds;
  fetcher_->get(request, mainQueue_,
                base::weakCallback(weak_from_this(), [generation, userInitiated](UpdateChecker& self,
                                                                                   platform::HttpResult result) {
                  // A newer check replaced this one: its result is not wanted.
                  if (generation != self.checkGeneration_) return;
                  std::optional<ReleaseManifest> manifest;
                  if (auto* response = std::get_if<platform::HttpResponse>(&result)) {
                    if (response->status >= 200 && response->status <= 299) {
                      manifest = decodeReleaseManifest(response->body);
                    }
                  }
                  self.applyResult(userInitiated, std::move(manifest));
                }));
}

void UpdateChecker::applyResult(bool userInitiated, std::optional<ReleaseManifest> manifest) {
  if (!manifest) {
    // The fetch failed, the status was not 2xx, or the body was no manifest.
    auto known = availableUpdate();
    // A failed background check leaves a known update in place and shows no error. It returns the
    // status to idle only when no update is known, which also ends a checking state left by a
    // user's check that it replaced.
    if (known && newerClientDetected_) {
      known->causedByNewerClient = true;
      setStatus({UpdateStatus::Kind::updateAvailable, std::move(*known), {}});
    } else if (userInitiated) {
      setStatus({UpdateStatus::Kind::failed, {}, std::string(kCheckFailedMessage)});
      scheduleTransientReset();
    } else if (!known) {
      setStatus({});
    }
    return;
  }

  const std::string downloadURL = resolveDownloadURL(manifest->downloadURL, config_.productPageURL);
  const int order = compareVersions(trimmed(manifest->version), trimmed(config_.currentVersion));
  // Equal versions are decided by build, and only when the manifest has one: 2.0 build 41 is
  // offered 2.0 build 42, but a manifest without a build offers nothing.
  const bool newer = order > 0 || (order == 0 && manifest->build && config_.currentBuild < *manifest->build);
  if (newer) {
    setBannerDismissed(false);
    setStatus({UpdateStatus::Kind::updateAvailable,
               {manifest->version, manifest->releaseNotes, downloadURL, newerClientDetected_},
               {}});
  } else if (newerClientDetected_) {
    // The published release is not newer, yet a phone speaks a newer protocol, so the notice stays
    // up, with the default text when the release has no notes.
    setStatus({UpdateStatus::Kind::updateAvailable,
               {manifest->version, manifest->releaseNotes.value_or(std::string(kNewerClientNotes)), downloadURL,
                true},
               {}});
  } else if (userInitiated) {
    setStatus({UpdateStatus::Kind::upToDate, {}, {}});
    scheduleTransientReset();
  } else {
    setStatus({});
  }
}

void UpdateChecker::scheduleTransientReset() {
  transientResetWork_.cancel();
  transientResetWork_ =
      mainQueue_->asyncAfter(kTransientStatusSeconds, base::weakCallback(weak_from_this(), [](UpdateChecker& self) {
                               // The status may have moved on during the wait; only the two
                               // passing outcomes are cleared, so an update found meanwhile stays.
                               const auto kind = self.status_.kind;
                               if (kind == UpdateStatus::Kind::upToDate || kind == UpdateStatus::Kind::failed) {
                                 self.setStatus({});
                               }
                             }));
}

std::optional<AvailableUpdate> UpdateChecker::availableUpdate() const {
  if (status_.kind != UpdateStatus::Kind::updateAvailable) return std::nullopt;
  return status_.update;
}

void UpdateChecker::openDownloadPage() {
  CORVANE_ASSERT_ON(mainQueue_);
  const auto update = availableUpdate();
  const std::string url = update ? update->downloadURL : config_.productPageURL;
  if (workspace_ && !url.empty()) workspace_->openURL(url);
}

void UpdateChecker::dismissBanner() {
  CORVANE_ASSERT_ON(mainQueue_);
  setBannerDismissed(true);
}

void UpdateChecker::handleNewerClientProtocol(std::int64_t version) {
  CORVANE_ASSERT_ON(mainQueue_);
  if (version <= kNewestKnownProtocol) return;
  // Nothing clears this flag again, so it affects the outcome of later checks too.
  newerClientDetected_ = true;
  setBannerDismissed(false);
  if (auto known = availableUpdate()) {
    known->causedByNewerClient = true;
    setStatus({UpdateStatus::Kind::updateAvailable, std::move(*known), {}});
  } else {
    setStatus({UpdateStatus::Kind::updateAvailable,
               {std::nullopt, std::string(kNewerClientNotes), config_.productPageURL, true},
               {}});
  }
  // The notice is already set before this fetch starts, so it survives a failed one; a manifest
  // then supplies version and address.
  checkNow(false);
}

void UpdateChecker::setStatus(UpdateStatus status) {
  if (status == status_) return;
  // Stored before onChange runs, so a listener that reads status() sees the new value. An equal
  // status has already returned, which keeps repeated idle results quiet.
  status_ = std::move(status);
  if (onChange) onChange();
}

void UpdateChecker::setBannerDismissed(bool dismissed) {
  if (dismissed == bannerDismissed_) return;
  bannerDismissed_ = dismissed;
  if (onChange) onChange();
}

}  // namespace corvane::shell
