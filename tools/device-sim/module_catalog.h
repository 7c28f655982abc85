#pragma once

// What the device knows about its plug-in modules: kind, channel count, which
// channels are outputs, and the measuring range of each analog channel type.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/result.h"
#include "tessilv2.pb.h"

namespace devicesim {

struct ModuleInfo {
  tessilv2::ModuleType type = tessilv2::UNKNOWN_TESSIL;
  std::string name;
  int channels = 0;
  bool digital = false;
  // Digital: DI modules have inputs only, DO outputs only, DUP either (by
  // channel type). Analog: input or output modules.
  bool analog_output = false;
  bool voltage = false;  // analog voltage module (AV) rather than current (AI)
};

// Information about a module type (1..14); an error for anything else.
agentkit::Result<ModuleInfo> ModuleInfoOf(int type);

// Parses "CH8_DI_M12,CH8_DO_M12,CH4_AI_INPUT" (names of the device schema,
// case-sensitive, no blanks needed) into module types.
agentkit::Result<std::vector<tessilv2::ModuleType>> ParseModuleList(std::string_view text);

// The measuring range of an analog channel type in the device's raw units
// (µA for current, mV for voltage); {0, 0} for a channel that is off
// (ANCHOFF) or not configured (UNKNOWN_CHANNELTYPE).
struct Range {
  int32_t low = 0;
  int32_t high = 0;
};
Range AnalogRange(int channel_type);

// True when `channel_type` is a channel type this module accepts.
bool ChannelTypeFits(const ModuleInfo& module, int channel_type);

// Digital byte format: channel c is bit 7 - c (channel 0 is 0x80).
uint8_t PackDigital(const std::vector<bool>& channels);
std::vector<bool> UnpackDigital(uint8_t byte, int channels);

}  // namespace devicesim
