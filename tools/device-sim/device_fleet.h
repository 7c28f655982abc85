#pragma once

// DeviceFleet: N simulated devices, each with its own MQTT connection.
//
// Each device connects with a last will of 0x00 on its connection topic (the
// broker publishes it when the device drops off), subscribes to its four
// inbound topics, then says 0x01 on its connection topic and registers. It
// registers again every `register_retry` until a configuration arrives
// (an agent ignores registrations until its gateway is ready), then reports
// its state at the configured interval. A firmware-update request makes it
// say 0x00, drop its connection, wait `restart_delay` and come back as after
// a power cycle, registering with the new firmware.
//
// Threads: Paho's callbacks only decode, apply and set flags under the
// device's own mutex; one scheduler thread does all connecting and publishing.
// Paho is never called while a device mutex is held, and nothing ever waits
// for a Paho token on Paho's threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/errors.h"
#include "simulated_device.h"

namespace devicesim {

inline constexpr char kRootTopic[] = "/tsl4v2";

struct FleetOptions {
  std::string broker_uri = "tcp://127.0.0.1:1883";
  int count = 1;
  std::string prefix = "SIM-";
  int first_index = 1;
  // Devices take the lists in turn: device i gets lists[i % size].
  std::vector<std::vector<tessilv2::ModuleType>> module_lists;
  std::string firmware = "2.0.0";
  std::string device_type = "Tessil Mobile (simulated)";
  // Firmware after a firmware update; empty: the version's last number + 1.
  std::string fota_firmware;
  double abnormal_rate = 0.0;
  int qos = 1;
  std::chrono::milliseconds register_retry{std::chrono::seconds(10)};
  std::chrono::milliseconds reconnect_delay{std::chrono::seconds(2)};
  std::chrono::milliseconds restart_delay{std::chrono::seconds(3)};
  std::chrono::milliseconds keep_alive{std::chrono::seconds(10)};
  std::chrono::milliseconds tick{std::chrono::milliseconds(20)};
  uint64_t seed = 1;
};

struct FleetCounters {
  std::atomic<uint64_t> registrations{0};
  std::atomic<uint64_t> states{0};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> configurations{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> logic_images{0};
  std::atomic<uint64_t> firmware_updates{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> connection_losses{0};
  std::atomic<uint64_t> publish_errors{0};
};

struct FleetSnapshot {
  int devices = 0;
  int connected = 0;
  int configured = 0;
};

// "SIM-0001"-style identifiers: prefix, then the index padded to 4 digits.
std::string DeviceIdentifier(const std::string& prefix, int index);
// A plausible 15-digit IMEI (with its Luhn check digit) for a device index.
std::string DeviceImei(int index);
// "2.0.9" -> "2.0.10"; a version without a trailing number gets ".1".
std::string NextFirmware(const std::string& firmware);

class DeviceFleet {
 public:
  explicit DeviceFleet(FleetOptions options);
  ~DeviceFleet();
  DeviceFleet(const DeviceFleet&) = delete;
  DeviceFleet& operator=(const DeviceFleet&) = delete;

  // Builds the devices and their clients and starts the scheduler; the
  // devices connect on their own (and keep trying while the broker is away).
  agentkit::Error Start();
  // Each connected device says 0x00 and disconnects; waits at most `grace`.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

  FleetSnapshot Snapshot() const;
  const FleetCounters& counters() const { return counters_; }
  // "5/5 connected, 5 registered, 10 registrations sent, 120 states sent, ...": a device
  // counts as registered once its registration was answered with a configuration.
  std::string SummaryLine() const;
  int size() const;
  // Runs `fn` on device `index` under its lock (tests, summaries).
  void WithDevice(int index, const std::function<void(const SimulatedDevice&)>& fn) const;

 private:
  struct Slot;
  void SchedulerLoop();
  void Service(Slot& slot, std::chrono::steady_clock::time_point now);
  void HandleMessage(Slot& slot, const std::string& topic, const std::string& payload);
  void Publish(Slot& slot, const std::string& topic, std::string payload);

  const FleetOptions options_;
  std::vector<std::unique_ptr<Slot>> slots_;
  FleetCounters counters_;
  std::atomic<bool> running_{false};
  std::thread scheduler_;
};

}  // namespace devicesim
