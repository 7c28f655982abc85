// Device encoder benchmarks: state decoding (the per-message hot path),
// configuration encoding and logic compilation.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "device/encoder.h"
#include "device/vocabulary.h"

namespace device {
namespace {

using google::protobuf::Value;

// Number, Boolean and Text wrap plain values in a protobuf Value, so that the snapshots,
// properties and logic input below can be built inline.
Value Number(double n) {
  Value v;
  v.set_number_value(n);
  return v;
}
Value Boolean(bool b) {
  Value v;
  v.set_bool_value(b);
  return v;
}
Value Text(std::string_view s) {
  Value v;
  v.set_string_value(std::string(s));
  return v;
}

// A device with a digital input, a 4-channel analog input and a digital output.
const ModuleList kModules = {Text("CH8_DI_M12"), Text("CH4_AI_INPUT"), Text("CH8_DO_M12")};

// Builds the previous state that UnmarshalState compares against. It has keys "module_N.channel_C"
// for the layout of kModules (8 digital, 4 analog, 8 digital), "CSQ" set to 17, and a channel
// status whose "All" field is "NORMAL".
StateSnapshot ThreeModuleSnapshot() {
  StateSnapshot s;
  for (int c = 0; c < 8; ++c) s.Active[fmt::format("module_0.channel_{}", c)] = Boolean(false);
  for (int c = 0; c < 4; ++c) s.Active[fmt::format("module_1.channel_{}", c)] = Number(0);
  for (int c = 0; c < 8; ++c) s.Active[fmt::format("module_2.channel_{}", c)] = Boolean(false);
  s.Active["CSQ"] = Number(17);
  s.HasChannelStatus = true;
  Value all_normal;
  (*all_normal.mutable_struct_value()->mutable_fields())["All"] = Text("NORMAL");
  s.ChannelStatus = all_normal;
  return s;
}

// Serialises a state message with the same three-module layout. With changed=false every value
// matches ThreeModuleSnapshot: csq 17, zero digital bytes, zero analog readings and all statuses
// NORMAL. With changed=true csq becomes 18, both digital bytes are nonzero, the analog readings
// are 4000..4003 and channel 2 of module 1 reports SHORT.
std::string ThreeModuleState(bool changed) {
  tessilv2::State state;
  state.set_csq(changed ? 18 : 17);
  auto* di = state.add_module_state();
  // The digital values travel as a one-byte string, next to the eight per-channel statuses added
  // below.
  di->mutable_digital()->set_values(std::string(1, changed ? '\xA5' : '\0'));
  for (int i = 0; i < 8; ++i) di->add_status(tessilv2::State::NORMAL);
  auto* ai = state.add_module_state();
  for (int i = 0; i < 4; ++i) {
    ai->mutable_analog()->add_values(changed ? 4000 + i : 0);
    ai->add_status(changed && i == 2 ? tessilv2::State::SHORT : tessilv2::State::NORMAL);
  }
  auto* dout = state.add_module_state();
  dout->mutable_digital()->set_values(std::string(1, changed ? '\x81' : '\0'));
  for (int i = 0; i < 8; ++i) dout->add_status(tessilv2::State::NORMAL);
  return state.SerializeAsString();
}

// The steady state: a device repeating its values (nothing to report).
void BM_UnmarshalState_ThreeModules_Unchanged(benchmark::State& st) {
  // The encoder, the snapshot and the payload are built once outside the loop, so each iteration
  // times only UnmarshalState.
  auto enc = NewEncoder();
  const StateSnapshot snapshot = ThreeModuleSnapshot();
  const std::string payload = ThreeModuleState(false);
  for (auto _ : st) {
    auto changes = enc->UnmarshalState(snapshot, payload);
    // DoNotOptimize keeps the result observable, so the call cannot be removed as dead code.
    benchmark::DoNotOptimize(changes);
  }
  // Counting one item per iteration makes items_per_second read as decoded messages per second.
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_UnmarshalState_ThreeModules_Unchanged);

// Half the channels, CSQ and the channel status change.
void BM_UnmarshalState_ThreeModules_Changed(benchmark::State& st) {
  // This setup matches the unchanged case except for the payload, so the difference between the
  // two results is the cost of producing change entries.
  auto enc = NewEncoder();
  const StateSnapshot snapshot = ThreeModuleSnapshot();
  const std::string payload = ThreeModuleState(true);
  for (auto _ : st) {
    auto changes = enc->UnmarshalState(snapshot, payload);
    benchmark::DoNotOptimize(changes);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_UnmarshalState_ThreeModules_Changed);

// Builds a property the configuration encoder reads. Its name becomes the id, together with the
// current value and the "module" and "channelType" attributes.
PropertyPtr Channel(const std::string& name, Value value, std::string_view module,
                    std::string_view type) {
  auto p = std::make_shared<gateway::Property>();
  p->mutable_id()->set_name(name);
  *p->mutable_value() = std::move(value);
  auto* attributes = p->mutable_attributes()->mutable_fields();
  (*attributes)["module"] = Text(module);
  (*attributes)["channelType"] = Text(type);
  return p;
}

// The properties mirror kModules: 8 inputs on module 0, 4 analog channels on module 1 with
// deadband 2 and range 4..20, and 8 outputs on module 2 where channels 0, 2, 4 and 6 start true.
void BM_MarshalConfiguration_ThreeModules(benchmark::State& st) {
  auto enc = NewEncoder();
  PropertyMap properties;
  for (int c = 0; c < 8; ++c) {
    auto name = fmt::format("module_0.channel_{}", c);
    properties[name] = Channel(name, Boolean(false), "CH8_DI_M12", "INPUT");
  }
  for (int c = 0; c < 4; ++c) {
    auto name = fmt::format("module_1.channel_{}", c);
    auto p = Channel(name, Number(0), "CH4_AI_INPUT", "AN_4_20mA");
    (*p->mutable_attributes()->mutable_fields())["deadband"] = Number(2);
    *p->mutable_minimum() = Number(4);
    *p->mutable_maximum() = Number(20);
    properties[name] = p;
  }
  for (int c = 0; c < 8; ++c) {
    auto name = fmt::format("module_2.channel_{}", c);
    properties[name] = Channel(name, Boolean(c % 2 == 0), "CH8_DO_M12", "OUTPUT");
  }
  // The same config, module list and properties go to every call, so each iteration encodes
  // identical input.
  google::protobuf::Struct config;
  (*config.mutable_fields())["interval"] = Number(1000);
  for (auto _ : st) {
    auto bytes = enc->MarshalConfiguration(config, kModules, properties);
    benchmark::DoNotOptimize(bytes);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_MarshalConfiguration_ThreeModules);

void BM_MarshalLogic_32Items(benchmark::State& st) {
  auto enc = NewEncoder();
  // Module 0 digital input, module 1 the output, module 2 analog input.
  const ModuleList modules = {Text("CH8_DI_M12"), Text("CH8_DO_M12"), Text("CH4_AI_INPUT")};
  Value input;
  auto* list = (*input.mutable_struct_value()->mutable_fields())["logic_list"].mutable_list_value();
  // The first 16 items compare digital inputs and the last 16 compare analog thresholds. Example:
  // k=3 gives "module_0.channel_3-(=)-module_1.channel_0", and k=20 gives
  // "module_2.channel_0-(>2000)-module_1.channel_3". Output channels therefore range over 0..5.
  for (int k = 0; k < 32; ++k) {
    std::string item = k < 16 ? fmt::format("module_0.channel_{}-({})-module_1.channel_{}", k % 8,
                                            k % 2 ? "=" : "!=", k / 8)
                              : fmt::format("module_2.channel_{}-(>{})-module_1.channel_{}", k % 4,
                                            100 * k, (k - 16) / 4 + 2);
    list->add_values()->set_string_value(item);
  }
  // One untimed call validates the input first. If the encoder rejects it, the benchmark is
  // skipped with the encoder's message rather than timing an error path.
  auto check = enc->MarshalLogic(modules, "logic_image", &input);
  if (!check.ok()) {
    st.SkipWithError(check.error().Message().c_str());
    return;
  }
  for (auto _ : st) {
    auto bytes = enc->MarshalLogic(modules, "logic_image", &input);
    benchmark::DoNotOptimize(bytes);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_MarshalLogic_32Items);

}  // namespace
}  // namespace device
