#pragma once

// SimulatedDevice: one Tessil Mobile device without its network connection.
//
// It answers the agent's messages as the field device does: a configuration
// sets its sending interval, channel types, ranges and output values; a write
// sets outputs; a logic image installs local rules that drive outputs from
// inputs; a firmware-update request makes it restart. Each NextState call
// moves its inputs on by one reporting period (digital inputs toggle now and
// then, analog inputs wander inside their range, the signal quality drifts),
// runs the rules, and encodes the state message.
//
// Not thread-safe: the fleet guards each device with its own mutex.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "agentkit/result.h"
#include "logic_program.h"
#include "module_catalog.h"

namespace devicesim {

struct DeviceSpec {
  std::vector<std::string> identifiers;  // the first is the main identifier (topic level)
  std::string firmware = "2.0.0";
  std::string device_type = "Tessil Mobile (simulated)";
  std::vector<tessilv2::ModuleType> modules;
};

struct Channel {
  int type = 0;       // DigitalChannelType or AnalogChannelType number
  int32_t value = 0;  // digital: 0/1; analog: raw units (µA, mV)
  int32_t minimum = 0;
  int32_t maximum = 0;
  uint32_t deadband = 0;
  int status = 0;  // State.ChannelStatus
};

class SimulatedDevice {
 public:
  static constexpr int32_t kDefaultIntervalMs = 1000;
  static constexpr int32_t kMinIntervalMs = 100;

  // Fails for a spec without identifiers or modules.
  static agentkit::Result<SimulatedDevice> Create(DeviceSpec spec, uint64_t seed);

  const std::string& MainIdentifier() const { return spec_.identifiers.front(); }
  const DeviceSpec& spec() const { return spec_; }
  const std::vector<ModuleInfo>& modules() const { return modules_; }

  std::string EncodeRegistration() const;

  // Each Apply decodes one message payload; on error the device is unchanged.
  agentkit::Error ApplyConfiguration(const std::string& payload);
  // Returns how many output channels the write set.
  agentkit::Result<int> ApplyWrite(const std::string& payload);
  // Returns the number of rules now installed.
  agentkit::Result<int> ApplyLogicImage(const std::string& payload);
  // Ok when the payload asks for a firmware update (value 1): the caller
  // restarts the device.
  agentkit::Error CheckFirmwareUpdate(const std::string& payload) const;

  // A restart: configuration, outputs and rules are lost; the firmware
  // becomes `new_firmware` when that is not empty.
  void PowerCycle(const std::string& new_firmware);

  // Advances the inputs by one period, applies the rules and encodes a State.
  // `abnormal_rate` (0..1) is the chance that one channel reports a fault.
  std::string NextState(double abnormal_rate);

  bool configured() const { return configured_; }
  int32_t interval_ms() const { return interval_ms_; }
  int32_t csq() const { return csq_; }
  const Channel& channel(int module, int channel) const { return channels_[module][channel]; }
  const std::vector<LogicRule>& rules() const { return rules_; }
  // True for channels a write or a rule may set.
  bool IsOutput(int module, int channel) const;

 private:
  SimulatedDevice(DeviceSpec spec, std::vector<ModuleInfo> modules, uint64_t seed);
  void ResetChannels();
  void Drift();
  void RunRules();

  DeviceSpec spec_;
  std::vector<ModuleInfo> modules_;
  std::vector<std::vector<Channel>> channels_;
  std::vector<LogicRule> rules_;
  bool configured_ = false;
  int32_t interval_ms_ = kDefaultIntervalMs;
  int32_t csq_ = 18;
  std::mt19937_64 rng_;
};

}  // namespace devicesim
