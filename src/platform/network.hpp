#pragma once

// The local network as the host needs it: a listener that accepts TLS-PSK
// connections, and the accepted connections themselves. Shaped after what the
// message channel and the server do with them, not after any socket API.
// Real implementation: platform/linux (OpenSSL over Boost.Asio); fake:
// platform/fake.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/queue.hpp"

namespace corvane::platform {

// A failure reported by the network stack. `isTls` marks a failed or refused
// TLS handshake (for example a peer holding another pre-shared key).
struct NetworkError {
  bool isTls = false;
  std::string description;

  friend bool operator==(const NetworkError&, const NetworkError&) = default;
};

// Connection states, as reported to the state handler.
struct ConnectionState {
  enum class Kind { setup, preparing, waiting, ready, failed, cancelled };
  Kind kind = Kind::setup;
  std::optional<NetworkError> error;  // set for waiting and failed
};

// One accepted TCP+TLS connection. Every handler runs on the queue given to
// start(). Exactly one receive may be outstanding.
class Connection {
 public:
  virtual ~Connection() = default;

  using StateHandler = std::function<void(const ConnectionState&)>;
  // data: the bytes read (may be shorter than asked on end of stream);
  // isComplete: the peer finished the stream; error: a failed read.
  using ReceiveHandler =
      std::function<void(base::SharedBuffer data, bool isComplete, std::optional<NetworkError> error)>;
  using SendHandler = std::function<void(std::optional<NetworkError> error)>;

  // Installs (or, with an empty function, removes) the state handler.
  virtual void setStateHandler(StateHandler handler) = 0;

  // Starts the TLS handshake; states are reported on `queue`.
  virtual void start(base::QueuePtr queue) = 0;

  // Reads exactly `length` bytes (fewer only at the end of the stream or on
  // an error) and reports once on the connection's queue.
  virtual void receive(std::size_t length, ReceiveHandler handler) = 0;

  // Writes one complete frame. `frame` stays alive until the write finished;
  // `handler` runs once on the connection's queue.
  virtual void send(base::SharedBuffer frame, SendHandler handler) = 0;

  // Closes the connection; later operations fail quietly.
  virtual void cancel() = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Listener states.
struct ListenerState {
  enum class Kind { setup, waiting, ready, failed, cancelled };
  Kind kind = Kind::setup;
  std::optional<NetworkError> error;  // set for waiting and failed
  std::uint16_t port = 0;             // set for ready
};

// What a listener needs to accept phones: the TLS pre-shared key and its
// identity, the port (nullopt: any free port), and the service to advertise
// on the local network while it listens (empty name: none).
struct ListenerParameters {
  base::Bytes presharedKey;
  std::string pskIdentity;
  std::optional<std::uint16_t> port;
  std::string serviceName;  // for example the machine's name
  std::string serviceType;  // "_pallimo._tcp"
};

class Listener {
 public:
  virtual ~Listener() = default;

  using StateHandler = std::function<void(const ListenerState&)>;
  using ConnectionHandler = std::function<void(ConnectionPtr)>;

  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void setNewConnectionHandler(ConnectionHandler handler) = 0;

  // Starts listening; handlers run on `queue`.
  virtual void start(base::QueuePtr queue) = 0;
  virtual void cancel() = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

class ListenerFactory {
 public:
  virtual ~ListenerFactory() = default;

  // Creates a listener, or reports why it cannot be created (the server then
  // shows "Failed to start server: " + description).
  virtual std::variant<ListenerPtr, NetworkError> makeListener(const ListenerParameters& parameters) = 0;
};

}  // namespace corvane::platform
