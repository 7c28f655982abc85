/*
 * Models one device's channels and reacts to the agent's protobuf messages. Create checks the spec
 * and looks up each module. The Apply methods decode a configuration, write or logic image and
 * replace the channel table only when the whole message fits. NextState drifts the inputs, runs
 * the logic rules and serializes a State. channels_ holds one vector per module in slot order and
 * is always indexed alongside modules_, so both keep the same shape. PowerCycle brings the device
 * back to its unconfigured start.
 */
#include "simulated_device.h"

#include <algorithm>
#include <cmath>

namespace devicesim {

namespace {

using agentkit::Errorf;

std::string ModuleName(const ModuleInfo& m) { return m.name; }

}  // namespace

// A spec is refused if its first identifier is missing or empty, if it has no modules, or if any
// module number is unknown to ModuleInfoOf.
agentkit::Result<SimulatedDevice> SimulatedDevice::Create(DeviceSpec spec, uint64_t seed) {
  if (spec.identifiers.empty() || spec.identifiers.front().empty()) {
    return Errorf("a device needs a main identifier");
  }
  if (spec.modules.empty()) return Errorf("a device needs at least one module");
  std::vector<ModuleInfo> modules;
  for (tessilv2::ModuleType type : spec.modules) {
    auto info = ModuleInfoOf(type);
    if (!info.ok()) return info.error();
    modules.push_back(*info);
  }
  return SimulatedDevice(std::move(spec), std::move(modules), seed);
}

SimulatedDevice::SimulatedDevice(DeviceSpec spec, std::vector<ModuleInfo> modules, uint64_t seed)
    : spec_(std::move(spec)), modules_(std::move(modules)), rng_(seed) {
  // Signal quality starts between 12 and 26 and later drifts within 5..31.
  ResetChannels();
  std::uniform_int_distribution<int32_t> csq(12, 26);
  csq_ = csq(rng_);
}

// Digital DO modules start as outputs, every other digital module starts as inputs, and analog
// channels start off.
void SimulatedDevice::ResetChannels() {
  channels_.clear();
  for (const ModuleInfo& m : modules_) {
    std::vector<Channel> channels(static_cast<size_t>(m.channels));
    for (Channel& c : channels) {
      if (m.digital) {
        const bool outputs = m.type == tessilv2::CH8_DO_M12 || m.type == tessilv2::CH8_DO_M8;
        c.type = outputs ? tessilv2::OUTPUT : tessilv2::INPUT;
      } else {
        c.type = tessilv2::ANCHOFF;
      }
    }
    channels_.push_back(std::move(channels));
  }
}

bool SimulatedDevice::IsOutput(int module, int channel) const {
  if (module < 0 || module >= static_cast<int>(modules_.size())) return false;
  const ModuleInfo& m = modules_[module];
  if (channel < 0 || channel >= m.channels) return false;
  // Analog channels are outputs by module kind alone. Digital channels depend on their configured
  // type, so a DUP channel becomes an output once it is configured OUTPUT or UNIVERSAL.
  if (!m.digital) return m.analog_output;
  const int type = channels_[module][channel].type;
  return type == tessilv2::OUTPUT || type == tessilv2::UNIVERSAL;
}

std::string SimulatedDevice::EncodeRegistration() const {
  tessilv2::Registration reg;
  for (const auto& id : spec_.identifiers) reg.add_identifiers(id);
  reg.set_fw_version(spec_.firmware);
  reg.set_device_type(spec_.device_type);
  for (tessilv2::ModuleType type : spec_.modules) reg.add_module_types(type);
  return reg.SerializeAsString();
}

agentkit::Error SimulatedDevice::ApplyConfiguration(const std::string& payload) {
  tessilv2::Configuration config;
  if (!config.ParseFromString(payload)) return Errorf("undecodable configuration");
  if (config.modules_size() != static_cast<int>(modules_.size())) {
    return Errorf("configuration for {} modules, but {} are plugged", config.modules_size(),
                  modules_.size());
  }
  // Changes go to a copy that is committed at the end. A configuration that fails halfway leaves
  // the channels, interval and configured flag as they were.
  auto next = channels_;
  for (size_t m = 0; m < modules_.size(); ++m) {
    const ModuleInfo& info = modules_[m];
    const tessilv2::ModuleConfiguration& mc = config.modules(static_cast<int>(m));
    if (mc.type() != info.type) {
      return Errorf("configuration module {} is {}, but {} is plugged", m,
                    tessilv2::ModuleType_Name(mc.type()).empty()
                        ? std::to_string(static_cast<int>(mc.type()))
                        : tessilv2::ModuleType_Name(mc.type()),
                    info.name);
    }
    std::vector<Channel>& channels = next[m];
    if (info.digital) {
      if (!mc.has_digital()) return Errorf("configuration module {} is not digital", m);
      const auto& d = mc.digital();
      // Types beyond the module's channels are ignored, and missing ones keep the channel's
      // current type.
      for (int c = 0; c < d.type_size() && c < info.channels; ++c) {
        if (!ChannelTypeFits(info, d.type(c))) {
          return Errorf("module {} channel {}: channel type {} does not fit {}", m, c,
                        static_cast<int>(d.type(c)), ModuleName(info));
        }
        channels[c].type = d.type(c);
      }
      // Without a values byte, every output is driven low. Only output and universal channels take
      // a value; inputs keep theirs.
      const uint8_t byte = d.values().empty() ? 0 : static_cast<uint8_t>(d.values()[0]);
      const std::vector<bool> flags = UnpackDigital(byte, info.channels);
      for (int c = 0; c < info.channels; ++c) {
        const bool output =
            channels[c].type == tessilv2::OUTPUT || channels[c].type == tessilv2::UNIVERSAL;
        if (output) channels[c].value = flags[c] ? 1 : 0;
      }
    } else {
      if (!mc.has_analog()) return Errorf("configuration module {} is not analog", m);
      const auto& a = mc.analog();
      for (int c = 0; c < info.channels; ++c) {
        Channel& ch = channels[c];
        const int old_type = ch.type;
        if (c < a.type_size()) {
          if (!ChannelTypeFits(info, a.type(c))) {
            return Errorf("module {} channel {}: channel type {} does not fit {}", m, c,
                          static_cast<int>(a.type(c)), ModuleName(info));
          }
          ch.type = a.type(c);
        }
        if (c < a.min_value_size()) ch.minimum = a.min_value(c);
        if (c < a.max_value_size()) ch.maximum = a.max_value(c);
        if (c < a.deadband_size()) ch.deadband = a.deadband(c);
        // Analog outputs take the configured value. Inputs are reset to mid-range when their type
        // changed or their value lies outside the new range, so a 4..20 mA channel gets 12000 µA;
        // an off channel reads 0.
        if (info.analog_output) {
          if (c < a.values_size()) ch.value = a.values(c);
        } else {
          const Range r = AnalogRange(ch.type);
          if (r.low == r.high) {
            ch.value = 0;
          } else if (ch.type != old_type || ch.value < r.low || ch.value > r.high) {
            ch.value = r.low + (r.high - r.low) / 2;
          }
        }
      }
    }
  }
  channels_ = std::move(next);
  // An interval of 0 or below keeps the current one; a positive interval is raised to at least
  // kMinIntervalMs.
  if (config.interval() > 0) interval_ms_ = std::max(kMinIntervalMs, config.interval());
  configured_ = true;
  return {};
}

agentkit::Result<int> SimulatedDevice::ApplyWrite(const std::string& payload) {
  tessilv2::Write write;
  if (!write.ParseFromString(payload)) return Errorf("undecodable write");
  // A write may cover fewer modules than are plugged; entries are matched to modules by position.
  if (write.writes_size() > static_cast<int>(modules_.size())) {
    return Errorf("write for {} modules, but {} are plugged", write.writes_size(), modules_.size());
  }
  auto next = channels_;
  int set = 0;
  for (int m = 0; m < write.writes_size(); ++m) {
    const auto& mw = write.writes(m);
    const ModuleInfo& info = modules_[m];
    switch (mw.module_case()) {
      case tessilv2::Write::ModuleWrite::kDigital: {
        if (!info.digital) return Errorf("module {} ({}) is not digital", m, info.name);
        if (mw.digital().values().empty()) return Errorf("module {}: empty digital write", m);
        const std::vector<bool> flags =
            UnpackDigital(static_cast<uint8_t>(mw.digital().values()[0]), info.channels);
        bool any_output = false;
        for (int c = 0; c < info.channels; ++c) {
          // Input channels in the written byte are skipped, and the count includes only channels
          // actually set. A module with no output channel at all is an error.
          if (!IsOutput(m, c)) continue;
          any_output = true;
          next[m][c].value = flags[c] ? 1 : 0;
          ++set;
        }
        if (!any_output) return Errorf("module {} ({}) has no outputs", m, info.name);
        break;
      }
      case tessilv2::Write::ModuleWrite::kAnalog: {
        if (info.digital || !info.analog_output) {
          return Errorf("module {} ({}) has no analog outputs", m, info.name);
        }
        // Fewer values than channels leave the later channels unchanged.
        if (mw.analog().values_size() > info.channels) {
          return Errorf("module {}: {} values for {} channels", m, mw.analog().values_size(),
                        info.channels);
        }
        for (int c = 0; c < mw.analog().values_size(); ++c) {
          next[m][c].value = mw.analog().values(c);
          ++set;
        }
        break;
      }
      // An entry with nothing set is skipped, so a write can address a later module alone.
      case tessilv2::Write::ModuleWrite::MODULE_NOT_SET:
        break;
    }
  }
  // All changes are committed together, and the number of channels set is returned.
  channels_ = std::move(next);
  return set;
}

agentkit::Result<int> SimulatedDevice::ApplyLogicImage(const std::string& payload) {
  tessilv2::LogicImage image;
  if (!image.ParseFromString(payload)) return Errorf("undecodable logic image");
  // Only digital outputs may be rule targets, so analog output modules are excluded here even
  // though IsOutput accepts them.
  auto rules = DecodeLogicImage(image.image(), modules_, [this](int m, int c) {
    return modules_[m].digital && IsOutput(m, c);
  });
  if (!rules.ok()) return rules.error();
  // An image with no rules clears the rule list; a rejected image leaves the old rules in place.
  rules_ = std::move(rules).value();
  return static_cast<int>(rules_.size());
}

agentkit::Error SimulatedDevice::CheckFirmwareUpdate(const std::string& payload) const {
  tessilv2::Fota fota;
  if (!fota.ParseFromString(payload)) return Errorf("undecodable firmware-update request");
  // Only value 1 is a request; any other value returns an error.
  if (fota.value() != 1)
    return Errorf("firmware-update request with value {} ignored", fota.value());
  return {};
}

// Identifiers, modules, random state and signal quality carry over; an empty new_firmware keeps
// the current version.
void SimulatedDevice::PowerCycle(const std::string& new_firmware) {
  ResetChannels();
  rules_.clear();
  configured_ = false;
  interval_ms_ = kDefaultIntervalMs;
  if (!new_firmware.empty()) spec_.firmware = new_firmware;
}

void SimulatedDevice::Drift() {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (size_t m = 0; m < modules_.size(); ++m) {
    const ModuleInfo& info = modules_[m];
    for (int c = 0; c < info.channels; ++c) {
      Channel& ch = channels_[m][c];
      // Outputs are left alone here; RunRules and writes set them.
      if (IsOutput(static_cast<int>(m), c)) continue;
      if (info.digital) {
        // Each digital input flips with probability 0.15 per state.
        if (unit(rng_) < 0.15) ch.value = ch.value ? 0 : 1;
        continue;
      }
      Range r = AnalogRange(ch.type);
      if (r.low == r.high) {
        ch.value = 0;
        continue;
      }
      // A configured minimum and maximum narrow what the sensor reports.
      if (ch.maximum > ch.minimum) {
        // If the configured window does not overlap the range, for example 0..3000 on a 4..20 mA
        // channel, the full range is kept.
        const Range narrowed{std::max(r.low, ch.minimum), std::min(r.high, ch.maximum)};
        if (narrowed.low < narrowed.high) r = narrowed;
      }
      const double span = static_cast<double>(r.high) - r.low;
      // Each step is drawn from a normal distribution whose standard deviation is 3% of the span,
      // which is 480 µA on a 4..20 mA channel; the result is rounded and clamped to the range.
      std::normal_distribution<double> step(0.0, span * 0.03);
      const double next = static_cast<double>(ch.value) + step(rng_);
      ch.value = static_cast<int32_t>(
          std::clamp(std::lround(next), static_cast<long>(r.low), static_cast<long>(r.high)));
    }
  }
  // In 30% of states the signal quality moves by one step, kept within 5..31.
  if (unit(rng_) < 0.3) csq_ = std::clamp(csq_ + (unit(rng_) < 0.5 ? -1 : 1), 5, 31);
}

void SimulatedDevice::RunRules() {
  for (const LogicRule& rule : rules_) {
    // Rules run in image order, so a later rule writing the same output wins, and a rule can read
    // an output set by an earlier one.
    const int32_t in = channels_[rule.input_module][rule.input_channel].value;
    bool out = false;
    if (rule.digital_input) {
      out = rule.action ? in != 0 : in == 0;
    } else {
      // The analog comparison is strict: with threshold 1000, a reading of exactly 1000 gives
      // false under either action.
      out = rule.action ? in > rule.threshold : in < rule.threshold;
    }
    channels_[rule.output_module][rule.output_channel].value = out ? 1 : 0;
  }
}

std::string SimulatedDevice::NextState(double abnormal_rate) {
  Drift();
  RunRules();
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Every channel goes back to NORMAL first, so a fault lasts a single state message.
  for (auto& module : channels_) {
    for (Channel& ch : module) ch.status = tessilv2::State::NORMAL;
  }
  if (abnormal_rate > 0 && unit(rng_) < abnormal_rate) {
    // At most one channel per state is marked faulty, with a status drawn from SHORT through
    // DAMAGED. modules_ is never empty after Create, so 0..size-1 is a valid range.
    std::uniform_int_distribution<size_t> pick_module(0, modules_.size() - 1);
    const size_t m = pick_module(rng_);
    std::uniform_int_distribution<int> pick_channel(0, modules_[m].channels - 1);
    std::uniform_int_distribution<int> pick_status(tessilv2::State::SHORT,
                                                   tessilv2::State::DAMAGED);
    channels_[m][pick_channel(rng_)].status = pick_status(rng_);
  }

  tessilv2::State state;
  state.set_csq(csq_);
  for (size_t m = 0; m < modules_.size(); ++m) {
    const ModuleInfo& info = modules_[m];
    auto* ms = state.add_module_state();
    for (const Channel& ch : channels_[m]) {
      ms->add_status(static_cast<tessilv2::State::ChannelStatus>(ch.status));
    }
    if (info.digital) {
      std::vector<bool> flags;
      for (const Channel& ch : channels_[m]) flags.push_back(ch.value != 0);
      // The digital flags go out as a single byte, with channel 0 in the top bit.
      ms->mutable_digital()->set_values(std::string(1, static_cast<char>(PackDigital(flags))));
    } else {
      auto* a = ms->mutable_analog();
      for (const Channel& ch : channels_[m]) a->add_values(ch.value);
    }
  }
  return state.SerializeAsString();
}

}  // namespace devicesim
