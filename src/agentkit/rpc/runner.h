#pragma once

// The gateway connection runner: the framework's main loop.
//
// Run owns the process from the hand-over on. It creates the logger, watches
// the termination signals, dials the gateway, and for every established
// connection calls the agent's Initialize, runs the command stream until the
// connection ends, closes the agent and reconnects with back-off. It returns
// only when the process is to end (signal, retries exhausted, the gateway
// answering NOT_FOUND or FAILED_PRECONDITION, a failed Initialize), after
// logging "Exiting".
//
// Threads: Run's own thread dials and calls Initialize and Close; one thread
// takes termination signals (sigwait), one logs the agent's runtime errors;
// each connection has one command stream thread. Outbound sends use the gRPC
// callback API and cost no thread.

#include <grpcpp/channel.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agentkit/baseagent.h"
#include "agentkit/config/agent_config.h"
#include "agentkit/context.h"
#include "agentkit/errors.h"
#include "agentkit/result.h"
#include "agentkit/rpc/call_metadata.h"
#include "agentkit/rpc/gateway_service.h"
#include "agentkit/rpc/grpc_client.h"
#include "agentkit/rpc/signal_watcher.h"
#include "agentkit/rpc/thread_tracker.h"
#include "agentkit/utils/retry_handler.h"

namespace agentkit::rpc {

// The message of the error that ends the runner when Initialize fails.
inline constexpr const char* kInitializationFailed = "agent initialization failed, canceling";

// Everything time-dependent or process-wide that tests replace. The defaults
// are the production settings.
struct RunnerOptions {
  // Restart handler: at most 10 restarts in quick succession, waits from 1 s
  // doubling up to 60 s.
  uint64_t max_retries = 10;
  std::chrono::milliseconds initial_interval{1000};
  std::chrono::milliseconds max_interval{60000};
  // A dial gives up after this long (and at once when the main token ends).
  std::chrono::milliseconds dial_timeout{30000};
  // Pause after a failed dial.
  std::chrono::milliseconds dial_retry_pause{500};
  // The clock of the restart handler; none means the framework clock Now().
  RetryHandler::NowFn now;
  // Waits `d` or until `ctx` is done (restart waits, dial pauses); none
  // means ctx->WaitFor(d).
  std::function<void(const ContextPtr& ctx, std::chrono::milliseconds d)> sleep;
  // Creates the process-wide logger; none means CreateLogger(config).
  std::function<void(const Config& config)> create_logger;
  // Where termination signals come from; none means sigwait on the real
  // signals (then Run blocks them in its thread first).
  std::shared_ptr<SignalSource> signals;
  // How long Run waits, before it returns, for stream threads of ended
  // connections whose agent handler is still running.
  std::chrono::milliseconds thread_grace{5000};
};

// The framework's runnable interface.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run(BaseAgentPtr agent, ContextPtr ctx) = 0;
};

// One established gateway connection.
struct Connection {
  std::shared_ptr<grpc::Channel> channel;
};

class client : public Runnable {
 public:
  explicit client(Config agent_config, RunnerOptions options = {});

  // Runs until the process is to end; never reports an error to its caller.
  void Run(BaseAgentPtr agent, ContextPtr ctx) override;

  // The connection loop: no error when the main token was cancelled (or an
  // unexpected failure was caught and logged as "Critical error: ..."), the
  // error that made the runner give up otherwise.
  Error connect(const ContextPtr& main, const BaseAgentPtr& agent,
                const RuntimeErrorQueuePtr& errors);

  // Opens one plaintext connection to the gateway and waits until it is
  // ready, for at most the dial timeout and never after the main token ends.
  // A connection that fails (refused, unresolvable) fails the dial at once.
  Result<Connection> dial(const ContextPtr& main);

  const Config& agentConfig() const { return agentConfig_; }
  // The service handed to the agent (the same object for every connection).
  const std::shared_ptr<gatewayService>& service() const { return service_; }

 private:
  struct Attempt;

  Error connectLoop(const ContextPtr& main, const BaseAgentPtr& agent,
                    const RuntimeErrorQueuePtr& errors, Attempt& attempt);
  void closeAgent(const BaseAgentPtr& agent);
  void sleep(const ContextPtr& ctx, std::chrono::milliseconds d) const;

  Config agentConfig_;
  RunnerOptions options_;
  std::shared_ptr<gatewayService> service_;
  ThreadTrackerPtr threads_;
};

// The channel settings of a gateway connection.
std::shared_ptr<grpc::Channel> NewGatewayChannel(const std::string& target);

}  // namespace agentkit::rpc
