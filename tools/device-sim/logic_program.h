#pragma once

// LogicProgram: the local rules a device runs from a logic image.
//
// Image layout: four version bytes (00 00 00 00), then six bytes per rule:
// global input channel, global output channel, input kind (1 digital, 0
// analog), action (1 equal / higher than, 0 opposite / lower than) and a
// 16-bit little-endian threshold for analog inputs. Global channel numbers
// count the channels of all modules in slot order. An image of the version
// alone erases every rule.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agentkit/result.h"
#include "module_catalog.h"

namespace devicesim {

struct LogicRule {
  int input_module = 0;
  int input_channel = 0;
  int output_module = 0;
  int output_channel = 0;
  bool digital_input = true;
  bool action = true;  // digital: output equals input; analog: output on above threshold
  uint16_t threshold = 0;
};

// Decodes and checks an image against the device's modules: every channel
// must exist, the kind must match the input module, and outputs must be
// digital output channels (`is_output(module, channel)`). Nothing is
// returned for an image that does not fit.
agentkit::Result<std::vector<LogicRule>> DecodeLogicImage(
    const std::string& image, const std::vector<ModuleInfo>& modules,
    const std::function<bool(int, int)>& is_output);

// Where a global channel number lies: {module, channel}, or {-1, -1}.
std::pair<int, int> LocateChannel(const std::vector<ModuleInfo>& modules, int global);

}  // namespace devicesim
