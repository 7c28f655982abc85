// tessil-gateway-sim: a stand-in for the IoT platform's gateway. It serves
// gateway.Gateway to one agent, keeps the things the agent creates, and shows
// them on a small web page with a JSON API (see http_api.h).

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "agentkit/logger.h"
#include "common/host_port.h"
#include "common/json_file.h"
#include "common/termination_signals.h"
#include "gateway_sim.h"

// Exit status is 2 for a usage error, 1 when the servers fail to start or the ready file cannot be
// written, and 0 after a termination signal.
int main(int argc, char** argv) {
  // Runs before option parsing and before the servers start; at the end, main waits for these same
  // signals with WaitForTerminationSignal.
  simtools::BlockTerminationSignals();

  CLI::App app{"Gateway simulator for tessil-agent: a gRPC gateway.Gateway with a web dashboard.",
               "tessil-gateway-sim"};
  std::string grpc_listen = "127.0.0.1:9090";
  std::string http_listen = "127.0.0.1:8080";
  int http_port_tries = 1;
  std::string agent_id;
  std::string agent_token;
  std::string state_file;
  std::string ready_file;
  double save_interval = 2.0;
  double ack_timeout = 40.0;
  bool debug = false;
  app.add_option("--grpc-listen", grpc_listen,
                 "address the agent connects to (host:port; port 0 picks a free one)")
      ->capture_default_str();
  app.add_option("--http-listen", http_listen,
                 "address of the dashboard and JSON API (host:port; port 0 picks a free one)")
      ->capture_default_str();
  // Range 1 means only the given port is tried; the range check rejects 0, so at least one attempt
  // is always made.
  app.add_option("--http-port-tries", http_port_tries,
                 "when the HTTP port is taken, also try this many following ports")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  // CLI11 reads the environment variable when the option is absent from the command line.
  app.add_option("--agent-id", agent_id, "agent id the agent must present")
      ->envname("TESSIL_GATEWAY_SIM_AGENT_ID");
  app.add_option("--agent-token", agent_token,
                 "agent token the agent must present (prefer the environment variable, which "
                 "other users cannot read from the process list)")
      ->envname("TESSIL_GATEWAY_SIM_AGENT_TOKEN");
  app.add_option("--state-file", state_file,
                 "JSON file the things are loaded from at start and saved to while running");
  app.add_option("--save-interval", save_interval, "seconds between saves of changed state")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  app.add_option("--ack-timeout", ack_timeout,
                 "seconds an API call waits for the agent to acknowledge a command")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 600.0));
  app.add_option("--ready-file", ready_file,
                 "write {\"grpc\": address, \"http\": url} to this file once both servers listen");
  app.add_flag("--debug", debug, "log every request of the agent");
  // CLI11 reports --help as a ParseError with exit code 0; app.exit prints the help text or the
  // error message.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help ends normally; every option error ends with status 2.
    app.exit(e);
    // Any nonzero CLI11 code is folded into 2, so every parse failure ends with the same status as
    // the checks below.
    return e.get_exit_code() == 0 ? 0 : 2;
  }

  // Prints the message and returns 2, so each check can return its result straight from main.
  auto fail_usage = [&](const std::string& message) {
    std::cerr << "tessil-gateway-sim: " << message << "\nRun with --help for more information.\n";
    return 2;
  };
  auto grpc_addr = simtools::ParseHostPort(grpc_listen, true);
  if (!grpc_addr.ok()) return fail_usage("--grpc-listen: " + grpc_addr.error().Message());
  auto http_addr = simtools::ParseHostPort(http_listen, true);
  if (!http_addr.ok()) return fail_usage("--http-listen: " + http_addr.error().Message());
  // Both credentials are required and neither has a default, so an empty value from either the
  // flag or the environment is refused.
  if (agent_id.empty()) {
    return fail_usage("an agent id is required (--agent-id or TESSIL_GATEWAY_SIM_AGENT_ID)");
  }
  if (agent_token.empty()) {
    return fail_usage(
        "an agent token is required (TESSIL_GATEWAY_SIM_AGENT_TOKEN or --agent-token); "
        "there is no built-in one");
  }

  // With --debug the logger level is kDebug; otherwise it is kInfo.
  agentkit::SetLogger(
      agentkit::NewConsoleLogger(debug ? agentkit::LogLevel::kDebug : agentkit::LogLevel::kInfo));
  gatewaysim::GatewaySimOptions options;
  options.grpc_host = grpc_addr->host;
  options.grpc_port = grpc_addr->port;
  options.http_host = http_addr->host;
  options.http_port = http_addr->port;
  options.http_port_tries = http_port_tries;
  options.credentials = {agent_id, agent_token};
  options.state_file = state_file;
  // Seconds become whole milliseconds and the fraction below 1 ms is dropped: 2.0 gives 2000 ms
  // and the minimum 0.1 gives 100 ms.
  options.save_interval = std::chrono::milliseconds(static_cast<int64_t>(save_interval * 1000));
  options.ack_timeout = std::chrono::milliseconds(static_cast<int64_t>(ack_timeout * 1000));

  gatewaysim::GatewaySim sim(options);
  // Start must succeed before the addresses are read, because a port of 0 or a moved HTTP port is
  // only known once the servers listen.
  if (agentkit::Error err = sim.Start()) {
    std::cerr << "tessil-gateway-sim: " << err.Message() << "\n";
    return 1;
  }
  std::cout << "Gateway (gRPC) : " << sim.GrpcAddress() << "\n"
            << "Dashboard      : " << sim.DashboardURL() << "\n"
            << std::flush;
  // The ready file is written after both addresses are printed. If the write fails, the started
  // servers are stopped before exiting with 1.
  if (!ready_file.empty()) {
    if (agentkit::Error err = simtools::WriteJsonFile(
            ready_file, {{"grpc", sim.GrpcAddress()}, {"http", sim.DashboardURL()}})) {
      std::cerr << "tessil-gateway-sim: " << err.Message() << "\n";
      sim.Stop();
      return 1;
    }
  }
  // Blocks until a termination signal arrives; the signal number is logged before shutdown.
  const int signal = simtools::WaitForTerminationSignal();
  agentkit::Log().Info("Stopping", {{"info", signal}});
  sim.Stop();
  // Flushed after Stop so that log lines written during shutdown are not lost.
  agentkit::Log().Flush();
  return 0;
}
