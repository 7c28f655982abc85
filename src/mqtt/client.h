#pragma once

// Our interface to the MQTT client component.
//
// The link (ThingClient, dialer) talks to the MQTT library only through these
// types, so tests can inject a fake through a Factory and the library stays
// behind one adapter (paho_client.h). Nothing here throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/errors.h"
#include "agentkit/utils/tls_files.h"

namespace mqttlink {

// Handle of one MQTT operation (connect, publish, subscribe, ...).
class Token {
 public:
  virtual ~Token() = default;
  // True when the operation completed (successfully or not) within `timeout`.
  virtual bool WaitTimeout(std::chrono::milliseconds timeout) = 0;
  // The operation's error; no error while it is pending or when it succeeded.
  virtual agentkit::Error Error() = 0;
};
using TokenPtr = std::shared_ptr<Token>;

// A token that is complete from the start, with `err` as its outcome (no
// error: success). Adapters return it for operations refused before they
// reached the network.
TokenPtr CompletedToken(agentkit::Error err = {});

// One incoming message; its texts are valid for the duration of the handler
// call only.
class Message {
 public:
  Message(const std::string& topic, const std::string& payload)
      : topic_(topic), payload_(payload) {}
  const std::string& Topic() const { return topic_; }
  const std::string& Payload() const { return payload_; }

 private:
  const std::string& topic_;
  const std::string& payload_;
};

class Client;
using MessageHandler = std::function<void(Client&, const Message&)>;
using OnConnectHandler = std::function<void(Client&)>;
using ConnectionLostHandler = std::function<void(Client&, const agentkit::Error&)>;

struct WillMessage {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool retained = false;
};

// Every setting a client is built from.
struct ClientOptions {
  std::vector<std::string> servers;  // broker URLs, "tcp://host:port" or "ssl://host:port"
  std::string client_id;
  bool clean_session = true;
  // Incoming messages are handed to handlers one at a time, in arrival order.
  bool order_matters = true;
  std::chrono::milliseconds keep_alive{std::chrono::seconds(30)};
  std::chrono::milliseconds ping_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // After an established connection is lost the client reconnects by itself,
  // waiting at most max_reconnect_interval between attempts.
  bool auto_reconnect = true;
  std::chrono::milliseconds max_reconnect_interval{std::chrono::seconds(5)};
  // Whether a failed first connect is retried inside the client.
  bool connect_retry = false;
  // Whether the client renews its subscriptions itself after a reconnection.
  bool resume_subs = false;
  std::chrono::milliseconds write_timeout{0};  // 0: none
  std::optional<WillMessage> will;
  std::string username;
  std::string password;
  unsigned protocol_version = 0;             // 0: not forced (3.1.1 first)
  std::optional<agentkit::TLSSettings> tls;  // absent: plain TCP
  OnConnectHandler on_connect;               // after every successful (re)connection
  ConnectionLostHandler on_connection_lost;  // when an established connection drops
};

// The MQTT client component. Handlers run on the client's own threads; a
// handler must return promptly and must not wait for a Token (the thread it
// blocks may be the one that would complete it).
class Client {
 public:
  virtual ~Client() = default;

  virtual TokenPtr Connect() = 0;
  // Disconnects, giving in-flight work up to `quiesce` to finish; also ends
  // automatic reconnection.
  virtual void Disconnect(std::chrono::milliseconds quiesce) = 0;
  // True when connected, and also while an established connection that was
  // lost is being re-established automatically.
  virtual bool IsConnected() const = 0;
  // True only while a connection is actually up.
  virtual bool IsConnectionOpen() const = 0;
  virtual TokenPtr Publish(const std::string& topic, uint8_t qos, bool retained,
                           std::string payload) = 0;
  // Registers `handler` for messages matching `filter` (replacing an earlier
  // handler of the same filter) and subscribes.
  virtual TokenPtr Subscribe(const std::string& filter, uint8_t qos, MessageHandler handler) = 0;
  virtual TokenPtr Unsubscribe(const std::vector<std::string>& filters) = 0;
  // Registers `handler` for `filter` without subscribing.
  virtual void AddRoute(const std::string& filter, MessageHandler handler) = 0;
  virtual const ClientOptions& Options() const = 0;
};

// Makes a client from its settings. Never returns null for the library's own
// factory; a client that could not be built fails its operations instead.
using Factory = std::function<std::shared_ptr<Client>(const ClientOptions&)>;

// A destination for the component's diagnostic lines. Each line begins with
// the component's tag and ends with a line feed.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Returns the number of bytes taken (all of them).
  virtual size_t Write(std::string_view line) = 0;
};

// The component's four process-wide diagnostic outputs; an absent writer
// discards its lines.
struct DiagnosticOutputs {
  std::shared_ptr<LineWriter> debug;
  std::shared_ptr<LineWriter> warn;
  std::shared_ptr<LineWriter> error;
  std::shared_ptr<LineWriter> critical;
};

// Points the component's diagnostic outputs at `outputs` (for every client of
// the process).
void SetDiagnosticOutputs(DiagnosticOutputs outputs);

}  // namespace mqttlink
