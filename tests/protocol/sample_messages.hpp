#pragma once

// One filled-in value of every message case, for round-trip tests.

#include <vector>

#include "protocol/messages.hpp"

namespace corvane::protocol::testing {

// Every ClientMessage / ServerMessage case at least once, with each optional
// field both present and absent somewhere in the list.
std::vector<ClientMessage> sampleClientMessages();
std::vector<ServerMessage> sampleServerMessages();

base::Uuid sampleUuid();

}  // namespace corvane::protocol::testing
