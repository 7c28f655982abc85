/*
 * Starts and stops the whole system as child processes that share one temporary directory for logs
 * and state. StartPlatform must run first: it starts the broker and gateway simulator and creates
 * the HTTP client that Api, Things and ThingOf use. StartAgent needs the gRPC address that
 * StartPlatform learns, and StartDevices needs the broker address. A random token made for each
 * stack is given to both the simulator and the agent.
 */
#include "local_stack.h"

#include <signal.h>

#include <fstream>
#include <random>

namespace e2e {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string RandomToken() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 16; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

// Keeps only the last `max` characters, marked with a leading "..."; a 10000 character log becomes
// "..." plus its final 6000.
std::string Tail(const std::string& text, size_t max = 6000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

}  // namespace

std::string GatewaySimBinary() { return BinaryPath("tools/gateway-sim/tessil-gateway-sim"); }
std::string DeviceSimBinary() { return BinaryPath("tools/device-sim/tessil-device-sim"); }
std::string AgentBinary() { return BinaryPath("src/main/tessil-agent"); }

LocalStack::LocalStack(StackOptions options)
    : options_(std::move(options)), token_(RandomToken()) {}

LocalStack::~LocalStack() { StopAll(); }

agentkit::Error LocalStack::StartPlatform() {
  if (agentkit::Error err = broker_.Start()) return err;
  const std::string ready = dir_.File("gateway-ready.json");
  // Both listen addresses use port 0, so the simulator picks free ports and reports them in the
  // ready file.
  if (agentkit::Error err = gateway_.Start(
          {GatewaySimBinary(), "--grpc-listen", "127.0.0.1:0", "--http-listen", "127.0.0.1:0",
           "--ready-file", ready, "--state-file", dir_.File("gateway-state.json"), "--debug"},
          {"TESSIL_GATEWAY_SIM_AGENT_ID=e2e-agent", "TESSIL_GATEWAY_SIM_AGENT_TOKEN=" + token_},
          dir_.File("gateway.log"))) {
    return err;
  }
  nlohmann::json addresses;
  const bool up = WaitUntil(
      [&] {
        // Parsing without exceptions gives a non-object while the file is missing or half written.
        // Polling then goes on every 50 ms for up to 20 s, or stops early if the simulator exits.
        addresses = nlohmann::json::parse(ReadFile(ready), nullptr, false);
        return addresses.is_object() || !gateway_.Running();
      },
      seconds(20), milliseconds(50));
  // up together with a non-object body means the loop ended because the simulator exited.
  if (!up || !addresses.is_object()) {
    return agentkit::Errorf("the gateway simulator did not start:\n{}", Tail(gateway_.Output()));
  }
  grpc_address_ = addresses["grpc"];
  dashboard_url_ = addresses["http"];
  // "http://127.0.0.1:PORT/" -> host and port for the client.
  const std::string hostport = dashboard_url_.substr(7, dashboard_url_.size() - 8);
  const size_t colon = hostport.rfind(':');
  http_ = std::make_unique<httplib::Client>(hostport.substr(0, colon),
                                            std::stoi(hostport.substr(colon + 1)));
  http_->set_read_timeout(60, 0);
  return {};
}

agentkit::Error LocalStack::StartAgent(bool* cannot_run) {
  *cannot_run = false;
  if (agentkit::Error err = agent_.Start({AgentBinary(), "--id", "e2e-agent", "--gateway",
                                          grpc_address_, "--broker", broker_.Address(), "--debug"},
                                         {"TESSIL_TOKEN=" + token_}, dir_.File("agent.log"))) {
    return err;
  }
  bool connected = false;
  // Polls the dashboard API every 100 ms for up to 30 s. An agent that exits stops the wait early,
  // and its exit code then separates a zero exit from a failing one.
  WaitUntil(
      [&] {
        connected = Api("GET", "/api/agent").body.value("connected", false);
        return connected || !agent_.Running();
      },
      seconds(30), milliseconds(100));
  if (connected) return {};
  const std::optional<int> code = agent_.ExitCode();
  if (code && *code == 0) *cannot_run = true;
  return agentkit::Errorf("tessil-agent did not connect to the gateway simulator ({}):\n{}",
                          code ? "exit status " + std::to_string(*code) : "still running",
                          Tail(agent_.Output()));
}

agentkit::Error LocalStack::StartDevices() {
  return devices_.Start(
      {DeviceSimBinary(), "--broker", broker_.Address(), "--count",
       std::to_string(options_.devices), "--prefix", options_.prefix, "--modules", options_.modules,
       "--register-retry", "1", "--summary-interval", "2", "--verbose"},
      {}, dir_.File("devices.log"));
}

// Stops in reverse start order, so each process goes down before the service it talks to.
void LocalStack::StopAll() {
  devices_.Stop(SIGTERM, seconds(10));
  agent_.Stop(SIGTERM, seconds(10));
  gateway_.Stop(SIGTERM, seconds(10));
  broker_.Stop();
}

ApiAnswer LocalStack::Api(const std::string& method, const std::string& path,
                          const nlohmann::json& body) {
  ApiAnswer out;
  // Without the client that StartPlatform creates, and on transport failure below, the answer
  // keeps status 0 and a null body.
  if (!http_) return out;
  const std::string text = body.is_null() ? "" : body.dump();
  // Any method other than GET or POST is sent as DELETE.
  httplib::Result r = method == "GET"    ? http_->Get(path.c_str())
                      : method == "POST" ? http_->Post(path.c_str(), text, "application/json")
                                         : http_->Delete(path.c_str());
  if (!r) return out;
  out.status = r->status;
  out.body = nlohmann::json::parse(r->body, nullptr, false);
  return out;
}

nlohmann::json LocalStack::Things() {
  ApiAnswer a = Api("GET", "/api/things?values=true");
  if (a.status != 200 || !a.body.is_object()) return nlohmann::json::array();
  return a.body["things"];
}

nlohmann::json LocalStack::ThingOf(const std::string& identifier) {
  // Matches only the first entry of identifiers; things without identifiers are skipped.
  for (const auto& t : Things()) {
    if (t["identifiers"].is_array() && !t["identifiers"].empty() &&
        t["identifiers"][0] == identifier) {
      return t;
    }
  }
  return nullptr;
}

std::string LocalStack::Logs() const {
  return "--- gateway simulator ---\n" + Tail(gateway_.Output()) + "\n--- agent ---\n" +
         Tail(agent_.Output()) + "\n--- devices ---\n" + Tail(devices_.Output()) + "\n";
}

}  // namespace e2e
