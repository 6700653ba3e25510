/*
 * Passes typed text through urlToOpen and hands only the accepted, rewritten link to the
 * workspace, never the raw text.
 */
#include "system/url_opener.hpp"

#include <utility>

#include "platform/workspace.hpp"
#include "system/url_policy.hpp"

namespace corvane::system {

UrlOpener::UrlOpener(std::shared_ptr<platform::Workspace> workspace) : workspace_(std::move(workspace)) {}

bool UrlOpener::openURL(const std::string& text) const {
  auto url = urlToOpen(text);
  if (!url || !workspace_) return false;
  return workspace_->openURL(*url);
}

}  // namespace corvane::system
