#include "agentkit/rpc/runner.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <string.h>

#include <exception>
#include <thread>
#include <utility>

#include "agentkit/logger.h"
#include "agentkit/rpc/status_error.h"

namespace agentkit::rpc {

namespace {

constexpr int kKeepAliveTimeMs = 180000;
constexpr int kKeepAliveTimeoutMs = 30000;
// How often a dial in progress looks at the main token.
constexpr std::chrono::milliseconds kDialPollInterval{50};

std::string SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig);
}

bool GivesUp(const Error& err) {
  const auto code = StatusCodeOf(err);
  return code == grpc::StatusCode::NOT_FOUND || code == grpc::StatusCode::FAILED_PRECONDITION;
}

}  // namespace

std::shared_ptr<grpc::Channel> NewGatewayChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepAliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Keep pinging an idle connection for as long as it lives (the library
  // stops after two pings without data by default).
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Every dial opens a connection of its own: with the process-wide pool a
  // new channel could inherit a subchannel still backing off from an earlier
  // failure and stay unready long after the gateway is back.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// The connection in progress, so that an unexpected failure can still end it
// and close the agent.
struct client::Attempt {
  ContextPtr run;
  GrpcClientPtr grpc;
  std::shared_ptr<grpc::Channel> channel;
  bool agent_open = false;  // Initialize was called and Close not yet
};

client::client(Config agent_config, RunnerOptions options)
    : agentConfig_(std::move(agent_config)),
      options_(std::move(options)),
      service_(std::make_shared<gatewayService>()),
      threads_(ThreadTracker::New()) {}

void client::sleep(const ContextPtr& ctx, std::chrono::milliseconds d) const {
  if (options_.sleep) {
    options_.sleep(ctx, d);
  } else {
    ctx->WaitFor(d);
  }
}

void client::Run(BaseAgentPtr agent, ContextPtr ctx) {
  // The gRPC library stays up for the whole run. Otherwise it would be shut
  // down and started again between two connections whenever no channel
  // happens to exist, possibly from inside one of its own callbacks.
  struct GrpcLibrary {
    GrpcLibrary() { grpc_init(); }
    ~GrpcLibrary() { grpc_shutdown(); }
  } grpc_library;

  std::shared_ptr<SignalSource> signals = options_.signals;
  if (!signals) {
    // Before this thread starts any other: they inherit the mask.
    BlockTerminationSignals();
    signals = std::make_shared<SigwaitSignalSource>();
  }
  auto errors = RuntimeErrorQueue::New(1);
  ContextPtr main = Context::WithCancel(ctx ? ctx : Context::Background());

  if (options_.create_logger) {
    options_.create_logger(agentConfig_);
  } else {
    CreateLogger(agentConfig_);
  }

  std::thread signal_thread([signals, main] {
    const int sig = signals->Wait();
    if (sig == 0) return;
    Log().Debug("Termination signal", {{"signal", SignalName(sig)}});
    main->Cancel();
  });
  std::thread watcher([errors, main] {
    while (std::optional<Error> err = errors->Take(main)) {
      Log().Error("Runtime error", {{"error", *err}});
    }
  });

  const Error err = connect(main, agent, errors);
  if (err) Log().Error("Agent error", {{"error", err}});
  main->Cancel();
  // The agent usually keeps the service, and the service its connection,
  // which refers to the agent: release the last connection so that the
  // three can be freed. Later sends fail with ErrNoGatewayConnection.
  service_->SetClient(nullptr);
  signals->Stop();
  signal_thread.join();
  watcher.join();
  if (!threads_->WaitIdle(options_.thread_grace)) {
    Log().Warn("Agent handler still running at exit");
  }
  Log().Info("Exiting");
  Log().Flush();
}

void client::closeAgent(const BaseAgentPtr& agent) {
  const Error err = agent->Close();
  if (err) Log().Error("Error closing the agent", {{"error", err}});
}

Error client::connect(const ContextPtr& main, const BaseAgentPtr& agent,
                      const RuntimeErrorQueuePtr& errors) {
  Attempt attempt;
  try {
    return connectLoop(main, agent, errors, attempt);
  } catch (const std::exception& e) {
    Log().Error(fmt::format("Critical error: {}", e.what()));
  } catch (...) {
    Log().Error("Critical error: unknown exception");
  }
  // Whatever failed, the connection in progress ends and an initialised
  // agent is closed, so Initialize and Close still come in pairs.
  try {
    if (attempt.run) attempt.run->Cancel();
    if (attempt.grpc) attempt.grpc->closeConnection();
    attempt.channel.reset();
    if (attempt.agent_open) {
      attempt.agent_open = false;
      closeAgent(agent);
    }
  } catch (const std::exception& e) {
    Log().Error(fmt::format("Critical error: {}", e.what()));
  } catch (...) {
    Log().Error("Critical error: unknown exception");
  }
  return {};
}

Error client::connectLoop(const ContextPtr& main, const BaseAgentPtr& agent,
                          const RuntimeErrorQueuePtr& errors, Attempt& attempt) {
  RetryHandler restart(options_.max_retries, options_.max_interval, options_.initial_interval);
  if (options_.now) {
    restart.SetClock(options_.now);
    restart.Reset();
  }
  const CallMetadata metadata = CallMetadata::FromConfig(agentConfig_);

  while (!main->Done()) {
    Log().Info("Connecting to the gateway", {{"address", agentConfig_.Gateway}});
    Result<Connection> conn = dial(main);
    if (!conn.ok()) {
      // Dial failures are not restarts: the gateway may just not be up yet.
      Log().Warn("Gateway connection failed", {{"error", conn.error()}});
      sleep(main, options_.dial_retry_pause);
      continue;
    }
    attempt.channel = conn->channel;
    Log().Info("Connected to the gateway", {{"address", agentConfig_.Gateway}});

    attempt.run = Context::WithCancel(main);
    attempt.agent_open = true;
    const Error init_err = agent->Initialize(attempt.run, service_);
    if (init_err) {
      attempt.agent_open = false;
      closeAgent(agent);
      attempt.run->Cancel();
      attempt.channel.reset();
      // The runner's verdict alone would hide why the agent failed.
      Log().Error("Agent initialization failed", {{"error", init_err}});
      return WrapErrorf(init_err, "{}", kInitializationFailed);
    }

    Log().Debug("Establishing communication");
    attempt.grpc =
        grpcClient::newGrpcClient(metadata, agent, attempt.channel, agentConfig_.Token, threads_);
    attempt.grpc->bind(attempt.run, main);
    service_->SetClient(attempt.grpc);
    restart.Update();

    const Error err = attempt.grpc->initialize(attempt.run, main, errors);
    if (err) Log().Error("Gateway communication error", {{"error", err}});

    attempt.run->Cancel();
    attempt.grpc->closeConnection();
    attempt.channel.reset();
    attempt.agent_open = false;
    closeAgent(agent);
    attempt.grpc.reset();
    attempt.run.reset();

    // The gateway does not know this agent or refuses it as configured:
    // reconnecting would not change that.
    if (GivesUp(err)) return err;
    if (main->Done()) break;
    if (Error refused = restart.Retry()) return refused;
    Log().Warn("Restart", {{"backoff", restart.WaitTime()}, {"retry", restart.Retries()}});
    sleep(main, std::chrono::duration_cast<std::chrono::milliseconds>(restart.WaitTime()));
  }
  return {};
}

Result<Connection> client::dial(const ContextPtr& main) {
  ContextPtr dial_ctx = Context::WithTimeout(main, options_.dial_timeout);
  // The dial token is released on every way out.
  struct Release {
    ContextPtr ctx;
    ~Release() { ctx->Cancel(); }
  } release{dial_ctx};

  const std::string& target = agentConfig_.Gateway;
  std::shared_ptr<grpc::Channel> channel = NewGatewayChannel(target);
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      // Refused, unreachable or unresolvable: waiting inside the dial would
      // only delay the runner's own retry.
      return Errorf("dial {}: connection failed", target);
    }
    if (dial_ctx->Done()) {
      const Error cause = dial_ctx->Err();
      return WrapErrorf(cause, "dial {}: {}", target, cause);
    }
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + kDialPollInterval);
    state = channel->GetState(/*try_to_connect=*/true);
  }
  return Connection{std::move(channel)};
}

}  // namespace agentkit::rpc
