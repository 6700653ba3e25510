#pragma once

// The real makers of the objects the server creates per connection and per
// stream: a MessageChannel over each accepted TLS connection, and a
// ScreenStreamer for each video stream, both built on the given environment's
// services. app/main.cpp passes the result to the RemoteServer; tests pass
// their own factories instead.

#include "host/remote_server.hpp"
#include "platform/environment.hpp"

namespace corvane::host {

HostFactories defaultHostFactories(const platform::Environment& environment);

}  // namespace corvane::host
