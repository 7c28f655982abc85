#pragma once

// MosquittoBroker: a real mosquitto broker for tests, on free loopback ports.
//
//   fakes::MosquittoBroker broker({.tls = true});
//   ASSERT_FALSE(broker.Start());          // plain listener (+ TLS listeners)
//   ... dial broker.URL() / broker.TLSURL() with broker.CAFile() ...
//   broker.Stop();                         // connections drop
//   ASSERT_FALSE(broker.Start());          // same ports again
//
// Each broker has a temporary directory with its configuration, its log and,
// with TLS, certificates made by `openssl` at start: a CA, a server
// certificate for 127.0.0.1/localhost, a client certificate, and a second,
// unrelated CA with a client certificate of its own (for refusal cases).
// The broker process is killed and the directory removed by the destructor;
// it is also killed when the thread that started it ends, so a crashed test
// leaves no broker behind.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "agentkit/errors.h"

namespace fakes {

struct MosquittoOptions {
  // Also open a TLS listener (server authentication only) and a mutual TLS
  // listener (a client certificate of the CA is required).
  bool tls = false;
  // Extra lines appended to the broker configuration.
  std::string extra_config;
};

class MosquittoBroker {
 public:
  explicit MosquittoBroker(MosquittoOptions options = {});
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker and waits until its listeners accept connections. The
  // first start picks the ports (and makes the certificates); later starts
  // reuse them. No error when running.
  agentkit::Error Start();
  // Ends the broker (SIGTERM; SIGKILL after 5 s); clients lose their
  // connections. Nothing when not running.
  void Stop();
  // Ends the broker at once with SIGKILL.
  void Kill();
  // Freezes and thaws the broker (SIGSTOP / SIGCONT): connections stay open
  // but nothing is answered, like a broker that stalls.
  void Pause();
  void Resume();
  bool Running() const { return pid_ > 0; }

  uint16_t Port() const { return port_; }
  uint16_t TLSPort() const { return tls_port_; }
  uint16_t MutualTLSPort() const { return mtls_port_; }
  std::string Address() const;       // 127.0.0.1:<port>
  std::string URL() const;           // tcp://127.0.0.1:<port>
  std::string TLSURL() const;        // ssl://127.0.0.1:<tls port>
  std::string MutualTLSURL() const;  // ssl://127.0.0.1:<mutual tls port>

  const std::string& Dir() const { return dir_; }
  std::string CAFile() const;          // CA of the server and client certificates
  std::string ClientCertFile() const;  // client certificate signed by CAFile()
  std::string ClientKeyFile() const;
  std::string OtherCAFile() const;          // a CA that signed nothing the broker uses
  std::string OtherClientCertFile() const;  // client certificate signed by OtherCAFile()
  std::string OtherClientKeyFile() const;
  // The broker's log so far.
  std::string Log() const;

  // Publishes one message with the mosquitto_pub tool (an MQTT client
  // independent of ours) on the plain listener; an empty payload is sent as
  // a zero-length message.
  agentkit::Error Publish(const std::string& topic, const std::string& payload, int qos = 1);

 private:
  agentkit::Error MakeCertificates();
  agentkit::Error WriteConfig();
  agentkit::Error Launch();
  bool WaitUntilListening(std::chrono::milliseconds timeout);
  void EndProcess(int signal, std::chrono::milliseconds grace);

  MosquittoOptions options_;
  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  uint16_t mtls_port_ = 0;
  bool certificates_made_ = false;
  int publish_seq_ = 0;
};

}  // namespace fakes
