/*
 * Describes the plug-in modules from their schema enum value and name. Channel count and kind come
 * from the type number and the name pattern. The helpers check channel types against a module,
 * give analog measuring ranges, and convert between up to eight digital flags and one byte with
 * channel 0 in the top bit.
 */
#include "module_catalog.h"

#include <fmt/format.h>

namespace devicesim {

agentkit::Result<ModuleInfo> ModuleInfoOf(int type) {
  // Only 1..14 are accepted, and of those only values the enum defines.
  if (type < 1 || type > 14 || !tessilv2::ModuleType_IsValid(type)) {
    return agentkit::Errorf("module type {} does not exist", type);
  }
  ModuleInfo info;
  info.type = static_cast<tessilv2::ModuleType>(type);
  info.name = tessilv2::ModuleType_Name(info.type);
  // The kind follows from the number: 1..6 are digital with 8 channels. From 7 up, a CH3_ name
  // prefix gives 3 channels and any other gives 4; 11 and up are outputs, and _AV_ in the name
  // marks voltage.
  info.digital = type <= 6;
  if (info.digital) {
    info.channels = 8;
  } else {
    info.channels = info.name.rfind("CH3_", 0) == 0 ? 3 : 4;
    info.analog_output = type >= 11;
    info.voltage = info.name.find("_AV_") != std::string::npos;
  }
  return info;
}

agentkit::Result<std::vector<tessilv2::ModuleType>> ParseModuleList(std::string_view text) {
  std::vector<tessilv2::ModuleType> out;
  size_t start = 0;
  // The loop runs while start <= size, so an empty text or a trailing comma produces an empty
  // item, which is rejected. "A, B" works because blanks around each item are trimmed.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Naming UNKNOWN_TESSIL is refused explicitly, even when the name parses.
    tessilv2::ModuleType type = tessilv2::UNKNOWN_TESSIL;
    if (item.empty() || !tessilv2::ModuleType_Parse(std::string(item), &type) ||
        type == tessilv2::UNKNOWN_TESSIL) {
      return agentkit::Errorf(
          "unknown module type \"{}\" (use CH8_DI_M12, CH8_DO_M12, CH8_DUP_M12, CH8_DI_M8, "
          "CH8_DO_M8, CH8_DUP_M8, CH3_AI_INPUT, CH3_AV_INPUT, CH4_AI_INPUT, CH4_AV_INPUT, "
          "CH3_AI_OUTPUT, CH3_AV_OUTPUT, CH4_AI_OUTPUT or CH4_AV_OUTPUT)",
          item);
    }
    out.push_back(type);
    start = end + 1;
  }
  // The count is checked only after every name has parsed, so a bad name is reported before too
  // many modules.
  if (out.size() > 16)
    return agentkit::Errorf("at most 16 modules fit a device, not {}", out.size());
  return out;
}

Range AnalogRange(int channel_type) {
  switch (channel_type) {
    case tessilv2::AN_0_20mA:
      return {0, 20000};
    case tessilv2::AN_4_20mA:
      return {4000, 20000};
    case tessilv2::AN_20_20mA:
      return {-20000, 20000};
    case tessilv2::AN_0_24mA:
      return {0, 24000};
    case tessilv2::AN_24_24mA:
      return {-24000, 24000};
    case tessilv2::AN_0_10V:
      return {0, 10000};
    case tessilv2::AN_10_10V:
      return {-10000, 10000};
    case tessilv2::AN_0_5V:
      return {0, 5000};
    case tessilv2::AN_5_5V:
      return {-5000, 5000};
    default:
      // Every other value, ANCHOFF and UNKNOWN_CHANNELTYPE included, gets the empty range {0, 0},
      // which callers treat as a channel without readings.
      return {0, 0};
  }
}

bool ChannelTypeFits(const ModuleInfo& module, int channel_type) {
  if (module.digital) {
    switch (module.type) {
      case tessilv2::CH8_DI_M12:
      case tessilv2::CH8_DI_M8:
        return channel_type == tessilv2::INPUT;
      case tessilv2::CH8_DO_M12:
      case tessilv2::CH8_DO_M8:
        return channel_type == tessilv2::OUTPUT;
      // Any other digital module accepts INPUT, OUTPUT or UNIVERSAL.
      default:
        return channel_type == tessilv2::INPUT || channel_type == tessilv2::OUTPUT ||
               channel_type == tessilv2::UNIVERSAL;
    }
  }
  // Off and unconfigured are allowed on every analog module.
  if (channel_type == tessilv2::UNKNOWN_CHANNELTYPE || channel_type == tessilv2::ANCHOFF) {
    return true;
  }
  // This relies on the enum order: voltage types lie in AN_0_10V..AN_5_5V and current types in
  // AN_0_20mA..AN_24_24mA.
  return module.voltage
             ? (channel_type >= tessilv2::AN_0_10V && channel_type <= tessilv2::AN_5_5V)
             : (channel_type >= tessilv2::AN_0_20mA && channel_type <= tessilv2::AN_24_24mA);
}

uint8_t PackDigital(const std::vector<bool>& channels) {
  uint8_t byte = 0;
  for (size_t c = 0; c < channels.size() && c < 8; ++c) {
    // Channel c sets bit 7 - c, so flags {1,0,1} give 0xA0; flags past the eighth are ignored.
    if (channels[c]) byte |= static_cast<uint8_t>(0x80u >> c);
  }
  return byte;
}

std::vector<bool> UnpackDigital(uint8_t byte, int channels) {
  std::vector<bool> out(static_cast<size_t>(channels), false);
  // Channels past 8 stay false. With channels = 4, byte 0xA0 gives {1,0,1,0}.
  for (int c = 0; c < channels && c < 8; ++c) out[c] = (byte & (0x80u >> c)) != 0;
  return out;
}

}  // namespace devicesim
