#pragma once

// The fuzzing drivers of the device decoders, shared by the libFuzzer targets
// and by the regression test that replays every saved input. Each driver
// feeds arbitrary bytes to one decoder and aborts when the decoder's answer
// breaks an invariant; crashes and sanitizer reports are found by the tools.

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "device/encoder.h"
#include "device/vocabulary.h"

namespace device::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// A three-module device ("CH8_DI_M12", "CH4_AI_INPUT", "CH8_DO_M12") with all
// its channel properties, "CSQ" and "channel_status" stored.
inline const StateSnapshot& ThreeModuleSnapshot() {
  static const StateSnapshot* snapshot = [] {
    auto* s = new StateSnapshot;
    google::protobuf::Value off, zero;
    off.set_bool_value(false);
    zero.set_number_value(0);
    const std::pair<int, int> modules[] = {{8, 0}, {4, 1}, {8, 0}};  // channels, analog?
    for (int m = 0; m < 3; ++m) {
      for (int c = 0; c < modules[m].first; ++c) {
        s->Active[fmt::format("module_{}.channel_{}", m, c)] = modules[m].second ? zero : off;
      }
    }
    s->Active["CSQ"] = zero;
    s->HasChannelStatus = true;
    s->ChannelStatus = CreateDefaultChannelStatus();
    return s;
  }();
  return *snapshot;
}

inline void RunUnmarshalState(const uint8_t* data, size_t size) {
  const auto& snapshot = ThreeModuleSnapshot();
  auto changes = NewEncoder()->UnmarshalState(
      snapshot, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!changes.ok()) {
    Check(!changes.error().Message().empty());
    return;
  }
  // Every reported name is a stored property, reported once.
  std::set<std::string> seen;
  for (const auto& change : *changes) {
    Check(seen.insert(change.Name).second);
    Check(change.Name == kChannelStatusProperty || snapshot.Active.count(change.Name) == 1);
  }
}

// Input layout: byte 0 selects the mode, the rest is the mode's data.
//  mode 0: logic_list items, one per line, on a fixed module list;
//  mode 1: byte 1 selects the action, the rest is a binary google.protobuf.Value
//          used as the action input (any shape, any kind);
//  mode 2: module names, one per line, then a NUL byte, then logic_list items.
inline void RunMarshalLogic(const uint8_t* data, size_t size) {
  if (size == 0) return;
  static constexpr std::string_view kActions[] = {"configured_logic", "logic_image", "raw_logic",
                                                  "erase_logic", "other"};
  auto lines = [](std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
      size_t nl = text.find('\n');
      out.push_back(text.substr(0, nl));
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    return out;
  };
  auto items_input = [&](std::string_view text) {
    google::protobuf::Value input;
    auto* list =
        (*input.mutable_struct_value()->mutable_fields())["logic_list"].mutable_list_value();
    for (auto item : lines(text)) list->add_values()->set_string_value(std::string(item));
    return input;
  };
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  ModuleList modules;
  for (auto name : {"CH8_DI_M12", "CH8_DO_M12", "CH4_AI_INPUT", "CH8_DUP_M8", "CH3_AV_OUTPUT"}) {
    modules.emplace_back().set_string_value(name);
  }
  google::protobuf::Value input;
  std::string_view action = "logic_image";
  switch (data[0] % 3) {
    case 0:
      input = items_input(rest);
      break;
    case 1:
      if (rest.empty()) return;
      action = kActions[static_cast<uint8_t>(rest[0]) % 5];
      rest.remove_prefix(1);
      if (!input.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) return;
      break;
    case 2: {
      size_t nul = rest.find('\0');
      if (nul == std::string_view::npos) return;
      modules.clear();
      for (auto name : lines(rest.substr(0, nul))) {
        modules.emplace_back().set_string_value(std::string(name));
      }
      input = items_input(rest.substr(nul + 1));
      break;
    }
  }
  auto image = NewEncoder()->MarshalLogic(modules, action, &input);
  if (!image.ok()) {
    Check(!image.error().Message().empty());
    return;
  }
  tessilv2::LogicImage decoded;
  Check(decoded.ParseFromString(*image));
  // A compiled list is the version header plus six bytes per item.
  if (action == "logic_image") {
    const auto& fields = input.struct_value().fields();
    Check(decoded.image().size() ==
          4 + 6 * static_cast<size_t>(fields.at("logic_list").list_value().values_size()));
  }
}

}  // namespace device::fuzz
