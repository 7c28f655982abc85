#pragma once

// GatewaySim: the whole gateway simulator — gRPC service, HTTP API and the
// state file — as one object, so tests can run it in-process and main() only
// parses options and waits for a signal.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agentkit/errors.h"
#include "gateway_service.h"
#include "http_api.h"
#include "thing_model.h"

namespace grpc {
class Server;
}
namespace httplib {
class Server;
}

namespace gatewaysim {

struct GatewaySimOptions {
  std::string grpc_host = "127.0.0.1";
  uint16_t grpc_port = 9090;  // 0: any free port
  std::string http_host = "127.0.0.1";
  uint16_t http_port = 8080;  // 0: any free port
  // When the HTTP port is taken, try this many following ports as well.
  int http_port_tries = 1;
  AgentCredentials credentials;
  std::string state_file;  // empty: nothing is saved
  std::chrono::milliseconds save_interval{std::chrono::seconds(2)};
  std::chrono::milliseconds ack_timeout{std::chrono::seconds(40)};
  std::chrono::seconds action_wait{std::chrono::seconds(35)};
};

class GatewaySim {
 public:
  explicit GatewaySim(GatewaySimOptions options);
  ~GatewaySim();
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  // Loads the state file (if any), then starts both servers. On error
  // nothing keeps running.
  agentkit::Error Start();
  // Ends the agent stream, stops both servers and saves the state.
  void Stop();

  uint16_t grpc_port() const { return grpc_port_; }
  uint16_t http_port() const { return http_port_; }
  std::string GrpcAddress() const;
  std::string DashboardURL() const;

  ThingModel& model() { return model_; }
  AgentLink& link() { return link_; }

  // Writes the state file now (atomically: a temporary file renamed over it).
  agentkit::Error Save();

 private:
  agentkit::Error Load();
  void SaverLoop();

  const GatewaySimOptions options_;
  ThingModel model_;
  AgentLink link_;
  std::unique_ptr<GatewayService> service_;
  std::unique_ptr<HttpApi> api_;
  std::unique_ptr<grpc::Server> grpc_server_;
  std::unique_ptr<httplib::Server> http_server_;
  std::thread http_thread_;
  std::thread saver_thread_;
  uint16_t grpc_port_ = 0;
  uint16_t http_port_ = 0;

  std::mutex saver_mu_;
  std::condition_variable saver_cv_;
  bool stopping_ = false;
  uint64_t saved_version_ = 0;
  bool started_ = false;
};

}  // namespace gatewaysim
