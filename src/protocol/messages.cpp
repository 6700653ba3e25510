/*
 * Finds a message's wire name by visiting whichever variant alternative is held and reading that
 * type's kCaseName constant, so no table exists.
 */
#include "protocol/messages.hpp"

namespace corvane::protocol {

namespace {
struct CaseNameOf {
  template <typename Case>
  std::string_view operator()(const Case&) const {
    return Case::kCaseName;
  }
};
}  // namespace

std::string_view caseName(const ClientMessage& message) { return std::visit(CaseNameOf{}, message); }
std::string_view caseName(const ServerMessage& message) { return std::visit(CaseNameOf{}, message); }

}  // namespace corvane::protocol
