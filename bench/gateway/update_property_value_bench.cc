// UpdatePropertyValue through the real gateway link (callback API, loopback
// HTTP/2) into the in-process gateway.
//
//   RoundTrip/<deltas>   one send at a time, waiting for its Ack: latency
//                        (mean per iteration; p50/p99 as counters, in us).
//   Pipelined/<window>   up to <window> sends in flight: throughput
//                        (items_per_second = value updates per second).
//
// Run: build/bench/gateway/gateway_update_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "agentkit/logger.h"
#include "agentkit/rpc/gateway_service.h"
#include "agentkit/rpc/runner.h"
#include "fakes/fake_gateway.h"

namespace {

using namespace std::chrono_literals;

// An agent whose handlers, Initialize and Close all return an empty Error, so the client has an
// agent to bind without reacting to gateway traffic.
class NoAgent : public agentkit::BaseAgent {
 public:
  agentkit::Error Close() override { return {}; }
  agentkit::Error HandleAction(const gateway::Action&) override { return {}; }
  agentkit::Error HandleComState(const gateway::ComState&) override { return {}; }
  agentkit::Error HandleConfiguration(const gateway::Config&) override { return {}; }
  agentkit::Error HandleDelete(const gateway::Delete&) override { return {}; }
  agentkit::Error HandleProperty(const gateway::Property&) override { return {}; }
  agentkit::Error HandleThing(const gateway::Thing&) override { return {}; }
  agentkit::Error HandleWrite(const gateway::Write&) override { return {}; }
  agentkit::Error Initialize(agentkit::ContextPtr, agentkit::ServicePtr) override { return {}; }
};

// One gateway and one connected service for the whole process.
struct Link {
  // The order matters: the channel is opened and given time to connect, then the client is built
  // on it and bound to the run and main contexts, and only then is the client handed to the
  // service that the benchmarks call.
  Link() {
    gateway.SetRecording(false);
    agentkit::Config config;
    config.Id = "bench-agent";
    config.Type = "tessil.mobile";
    config.Token = "bench-token";
    auto channel = agentkit::rpc::NewGatewayChannel(gateway.Address());
    // Gives the loopback channel up to 10 seconds to connect before the client is created on it.
    channel->WaitForConnected(std::chrono::system_clock::now() + 10s);
    main = agentkit::Context::WithCancel(agentkit::Context::Background());
    run = agentkit::Context::WithCancel(main);
    client =
        agentkit::grpcClient::newGrpcClient(agentkit::CallMetadata::FromConfig(config),
                                            std::make_shared<NoAgent>(), channel, config.Token);
    client->bind(run, main);
    service->SetClient(client);
  }

  fakes::FakeGateway gateway;
  agentkit::ContextPtr main;
  agentkit::ContextPtr run;
  agentkit::GrpcClientPtr client;
  std::shared_ptr<agentkit::gatewayService> service = std::make_shared<agentkit::gatewayService>();
};

Link& TheLink() {
  // Each benchmark calls this before its loop, so connection setup is never inside the timed
  // region.
  static Link* link = new Link();  // shared by all benchmarks, never torn down
  return *link;
}

// A typical state message: the changed channels, "CSQ" and "channel_status".
std::vector<agentkit::PropertyDelta> Deltas(int n, int64_t i) {
  // Builds n deltas for channels 0..n-1 with the values i+d. For example, n=3 and i=5 give
  // channel_0=5, channel_1=6 and channel_2=7. Callers increment i on each send, so consecutive
  // messages carry new values.
  std::vector<agentkit::PropertyDelta> deltas;
  deltas.reserve(n);
  for (int d = 0; d < n; ++d) {
    deltas.push_back({"module_0.channel_" + std::to_string(d), static_cast<double>(i + d), 0});
  }
  return deltas;
}

// Each iteration sends one update for thing 7 and blocks on its Ack for up to 10 seconds. The wall
// time of every send is kept in microseconds for the percentile counters.
void RoundTrip(benchmark::State& state) {
  Link& link = TheLink();
  const int n = static_cast<int>(state.range(0));
  std::vector<double> micros;
  micros.reserve(1 << 16);
  int64_t i = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const api::Ack ack = link.service->UpdatePropertyValue(7, Deltas(n, i++))->Wait(10s);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    // A non-SUCCESS Ack is counted rather than aborting the run, so the results still print and
    // the failures counter shows it.
    if (ack.status() != api::SUCCESS) ++failures;
  }
  // Sorting lets percentiles be read by index. With 1000 samples, p50 is micros[500] and p99 is
  // micros[990].
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations());
}
// Real time is used because the sending thread mostly waits for the gateway's Ack rather than
// using CPU.
BENCHMARK(RoundTrip)->Arg(1)->Arg(3)->Arg(12)->UseRealTime();

// Sliding window: once `window` tokens are outstanding, the oldest is awaited before the next
// send, so at most `window` sends of 3 deltas each are in flight.
void Pipelined(benchmark::State& state) {
  Link& link = TheLink();
  const size_t window = static_cast<size_t>(state.range(0));
  std::deque<agentkit::WaitTokenPtr> in_flight;
  int64_t i = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    if (in_flight.size() >= window) {
      if (in_flight.front()->Wait(10s).status() != api::SUCCESS) ++failures;
      in_flight.pop_front();
    }
    in_flight.push_back(link.service->UpdatePropertyValue(7, Deltas(3, i++)));
  }
  // The sends still outstanding when the timed loop ends are drained, so every Ack is checked and
  // counted in failures.
  for (auto& token : in_flight) {
    if (token->Wait(10s).status() != api::SUCCESS) ++failures;
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Pipelined)->Arg(16)->Arg(128)->Arg(1024)->UseRealTime();

}  // namespace
