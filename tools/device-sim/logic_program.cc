/*
 * Turns a logic image into checked rules for the device's modules. Each rule's global channel
 * numbers are mapped onto {module, channel} pairs through LocateChannel, and the whole image is
 * rejected at the first rule that does not fit.
 */
#include "logic_program.h"

#include <functional>

namespace devicesim {

// Walks the modules in slot order, keeping the global number of each module's first channel. With
// modules of 8, 8 and 4 channels, global 17 falls past 16 into module 2 as channel 1; numbers at
// or past the total count give {-1, -1}.
std::pair<int, int> LocateChannel(const std::vector<ModuleInfo>& modules, int global) {
  int first = 0;
  for (size_t m = 0; m < modules.size(); ++m) {
    if (global < first + modules[m].channels) return {static_cast<int>(m), global - first};
    first += modules[m].channels;
  }
  return {-1, -1};
}

agentkit::Result<std::vector<LogicRule>> DecodeLogicImage(
    const std::string& image, const std::vector<ModuleInfo>& modules,
    const std::function<bool(int, int)>& is_output) {
  // The image must be the four version bytes plus whole six-byte rules: 16 bytes is two rules, 15
  // is rejected, and exactly 4 bytes gives an empty rule list.
  if (image.size() < 4 || (image.size() - 4) % 6 != 0) {
    return agentkit::Errorf("logic image of {} bytes: expected 4 + 6 per rule", image.size());
  }
  if (image[0] != 0 || image[1] != 0 || image[2] != 0 || image[3] != 0) {
    return agentkit::Errorf("logic image version {:02x} {:02x} {:02x} {:02x} is not supported",
                            static_cast<uint8_t>(image[0]), static_cast<uint8_t>(image[1]),
                            static_cast<uint8_t>(image[2]), static_cast<uint8_t>(image[3]));
  }
  std::vector<LogicRule> rules;
  for (size_t offset = 4, j = 0; offset < image.size(); offset += 6, ++j) {
    // byte(i) reads field i of the current rule as unsigned, so channel numbers run 0..255.
    auto byte = [&](size_t i) { return static_cast<uint8_t>(image[offset + i]); };
    LogicRule rule;
    const auto [in_m, in_c] = LocateChannel(modules, byte(0));
    if (in_m < 0)
      return agentkit::Errorf("logic rule {}: input channel {} does not exist", j, byte(0));
    const auto [out_m, out_c] = LocateChannel(modules, byte(1));
    // is_output is only called once LocateChannel has found the channel, so it always gets a valid
    // pair.
    if (out_m < 0 || !is_output(out_m, out_c)) {
      return agentkit::Errorf("logic rule {}: channel {} is not a digital output", j, byte(1));
    }
    if (byte(2) > 1) return agentkit::Errorf("logic rule {}: input kind {} is unknown", j, byte(2));
    if (byte(3) > 1) return agentkit::Errorf("logic rule {}: action {} is unknown", j, byte(3));
    rule.input_module = in_m;
    rule.input_channel = in_c;
    rule.output_module = out_m;
    rule.output_channel = out_c;
    rule.digital_input = byte(2) == 1;
    if (rule.digital_input != modules[in_m].digital) {
      return agentkit::Errorf("logic rule {}: input kind {} does not match module {} ({})", j,
                              byte(2), in_m, modules[in_m].name);
    }
    rule.action = byte(3) == 1;
    // The threshold is little-endian: bytes 0xE8 0x03 give 1000.
    rule.threshold = static_cast<uint16_t>(byte(4) | (byte(5) << 8));
    rules.push_back(rule);
  }
  return rules;
}

}  // namespace devicesim
