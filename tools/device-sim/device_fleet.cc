/*
 * Runs a fleet of simulated devices, each with its own MQTT client, driven by one scheduler
 * thread. Start builds one slot per device and wires Paho callbacks that change the slot's phase
 * under its mutex. It then launches SchedulerLoop, which calls Service on every slot once per
 * tick. Service decides the next step under the lock, then connects, announces, registers, reports
 * state or restarts with the lock released. Messages on the config, write, logicimage and fota
 * topics go through HandleMessage into the device and set flags that Service acts on, while shared
 * counters feed SummaryLine.
 */
#include "device_fleet.h"

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include <cctype>

#include "agentkit/logger.h"

namespace devicesim {

namespace {

using Clock = std::chrono::steady_clock;

// Payloads for the connection topic: one byte 1 when online, one byte 0 when leaving or gone; the
// 0 is also the will.
const std::string kConnected(1, '\x01');
const std::string kDisconnected(1, '\x00');
// How long a connection attempt may go unanswered before Service gives up on it.
constexpr std::chrono::seconds kConnectWatchdog(30);

// Forwards Paho's completion of one asynchronous operation to a function.
class Listener : public mqtt::iaction_listener {
 public:
  // Either function may be empty, and that outcome is then ignored.
  std::function<void()> success;
  std::function<void(const std::string&)> failure;

 private:
  void on_success(const mqtt::token&) override {
    if (success) success();
  }
  // The failure text carries only Paho's return code.
  void on_failure(const mqtt::token& tok) override {
    if (failure) failure(fmt::format("code {}", tok.get_return_code()));
  }
};

}  // namespace

// Pads the index to at least four digits: prefix "dev" with 7 gives "dev0007", and with 12345
// gives "dev12345".
std::string DeviceIdentifier(const std::string& prefix, int index) {
  return fmt::format("{}{:04d}", prefix, index);
}

// The serial is the index modulo 1000000, so indices a million apart get the same IMEI.
std::string DeviceImei(int index) {
  // Type allocation code of a common LTE module, then a serial number.
  std::string digits = fmt::format("35693803{:06d}", index % 1000000);
  // Luhn check digit over the 14 digits: from the right, positions 0, 2, 4 and so on are doubled
  // because the check digit will sit to their right, and a doubled digit over 9 loses 9. For index
  // 0 the sum is 35, giving check digit 5 and 356938030000005.
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    int d = digits[digits.size() - 1 - i] - '0';
    if (i % 2 == 0) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  digits.push_back(static_cast<char>('0' + (10 - sum % 10) % 10));
  return digits;
}

// Increments the trailing number: "1.2" gives "1.3" and "1.9" gives "1.10". With no trailing
// digits, or more than nine of them, which keeps stol within range, ".1" is appended instead, so
// "beta" gives "beta.1".
std::string NextFirmware(const std::string& firmware) {
  size_t start = firmware.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(firmware[start - 1]))) --start;
  if (start == firmware.size() || firmware.size() - start > 9) return firmware + ".1";
  const long next = std::stol(firmware.substr(start)) + 1;
  return firmware.substr(0, start) + std::to_string(next);
}

// The usual path is Disconnected, Connecting, Subscribing, Online; a failure or lost connection
// falls back to Disconnected. A firmware update goes from Online to Restarting and from there
// straight to Connecting, and Stop sets Stopped.
enum class Phase { kDisconnected, kConnecting, kSubscribing, kOnline, kRestarting, kStopped };

// Per-device state shared by the scheduler thread and Paho's callback threads. Slots are held
// through unique_ptr, so the raw pointers captured by the callbacks stay valid while slots_ grows.
struct DeviceFleet::Slot {
  explicit Slot(SimulatedDevice d) : device(std::move(d)) {}

  mutable std::mutex mu;  // guards everything below but `client` and the listeners
  SimulatedDevice device;
  Phase phase = Phase::kDisconnected;
  // Earliest times for the next connect, registration and state report.
  Clock::time_point next_connect{};
  Clock::time_point next_register{};
  Clock::time_point next_state{};
  // restart_until ends the simulated power-off, and connecting_since starts the connect watchdog.
  Clock::time_point restart_until{};
  Clock::time_point connecting_since{};
  mqtt::token_ptr disconnecting;  // the disconnect of a restart, until it completed
  bool announce = false;          // subscriptions confirmed: say 0x01 and register
  bool state_now = false;         // a configuration arrived: report at once
  bool restart = false;           // a firmware update was requested
  std::string fota_firmware;      // firmware to come back with

  // Fixed after Start.
  std::string topic_base;  // R/identifier
  std::unique_ptr<mqtt::async_client> client;
  mqtt::connect_options connect_options;
  Listener connect_listener;
  Listener subscribe_listener;
};

DeviceFleet::DeviceFleet(FleetOptions options) : options_(std::move(options)) {}

DeviceFleet::~DeviceFleet() { Stop(std::chrono::seconds(1)); }

int DeviceFleet::size() const { return static_cast<int>(slots_.size()); }

// Fails before building anything when already running, with no devices, or with no module lists.
// Module lists are handed out round robin: with three lists, devices 0, 3 and 6 get the first one.
agentkit::Error DeviceFleet::Start() {
  if (running_) return agentkit::Errorf("already started");
  if (options_.count < 1) return agentkit::Errorf("at least one device is needed");
  if (options_.module_lists.empty()) return agentkit::Errorf("no module list given");
  for (int i = 0; i < options_.count; ++i) {
    const int index = options_.first_index + i;
    DeviceSpec spec;
    spec.identifiers = {DeviceIdentifier(options_.prefix, index), DeviceImei(index)};
    spec.firmware = options_.firmware;
    spec.device_type = options_.device_type;
    spec.modules = options_.module_lists[static_cast<size_t>(i) % options_.module_lists.size()];
    // Per-device seed: the fleet seed times 1000003 plus the index, so seed 2 and index 5 give
    // 2000011.
    auto device = SimulatedDevice::Create(std::move(spec), options_.seed * 1000003u + index);
    if (!device.ok()) return device.error();
    auto slot = std::make_unique<Slot>(std::move(device).value());
    slot->topic_base = fmt::format("{}/{}", kRootTopic, slot->device.MainIdentifier());
    slot->fota_firmware =
        options_.fota_firmware.empty() ? NextFirmware(options_.firmware) : options_.fota_firmware;
    try {
      slot->client = std::make_unique<mqtt::async_client>(
          options_.broker_uri, "tessil-device-sim-" + slot->device.MainIdentifier(),
          mqtt::create_options(MQTTVERSION_3_1_1),
          static_cast<mqtt::iclient_persistence*>(nullptr));
    } catch (const std::exception& e) {
      return agentkit::Errorf("cannot create an MQTT client for {}: {}", options_.broker_uri,
                              e.what());
    }
    mqtt::connect_options& co = slot->connect_options;
    co.set_clean_session(true);
    // Keep-alive is whole seconds with a floor of 1: 45000 ms gives 45, and 500 ms gives 1.
    co.set_keep_alive_interval(
        static_cast<int>(std::max<int64_t>(1, options_.keep_alive.count() / 1000)));
    co.set_connect_timeout(10);
    co.set_automatic_reconnect(false);  // the scheduler reconnects, with the device's own pace
    co.set_mqtt_version(MQTTVERSION_3_1_1);
    // With this will, the broker publishes the single byte 0 on the connection topic if the link
    // drops without a clean disconnect.
    co.set_will(mqtt::will_options(slot->topic_base + "/connection", kDisconnected, 1, false));
    slots_.push_back(std::move(slot));
  }

  // Callbacks are wired in a second pass; each one captures the slot's fixed address and the
  // fleet.
  for (auto& owned : slots_) {
    Slot* slot = owned.get();
    slot->connect_listener.failure = [this, slot](const std::string&) {
      std::lock_guard<std::mutex> lock(slot->mu);
      // Only an attempt still in Connecting falls back, so a late answer cannot undo a restart or
      // Stop.
      if (slot->phase == Phase::kConnecting) {
        slot->phase = Phase::kDisconnected;
        slot->next_connect = Clock::now() + options_.reconnect_delay;
      }
    };
    // Success counts only while the slot still waits in Subscribing; the announce flag hands the
    // follow-up to Service.
    slot->subscribe_listener.success = [slot] {
      std::lock_guard<std::mutex> lock(slot->mu);
      if (slot->phase == Phase::kSubscribing) {
        slot->phase = Phase::kOnline;
        slot->announce = true;
      }
    };
    slot->subscribe_listener.failure = [this, slot](const std::string& why) {
      agentkit::Log().Warn("Subscription failed",
                           {{"identifier", slot->device.MainIdentifier()}, {"err", why}});
      // Drops the half-ready connection before the retry is scheduled; errors from the disconnect
      // are ignored.
      try {
        slot->client->disconnect(0);
      } catch (...) {
      }
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->phase = Phase::kDisconnected;
      slot->next_connect = Clock::now() + options_.reconnect_delay;
    };
    slot->client->set_connected_handler([this, slot](const std::string&) {
      {
        std::lock_guard<std::mutex> lock(slot->mu);
        // A connection that arrives after Stop or during a restart is not subscribed.
        if (slot->phase == Phase::kStopped || slot->phase == Phase::kRestarting) return;
        slot->phase = Phase::kSubscribing;
      }
      auto topics = mqtt::string_collection::create(
          {slot->topic_base + "/config", slot->topic_base + "/write", slot->topic_base + "/fota",
           slot->topic_base + "/logicimage"});
      // One QoS entry per topic, all at the configured level.
      mqtt::iasync_client::qos_collection qos(4, options_.qos);
      try {
        slot->client->subscribe(topics, qos, nullptr, slot->subscribe_listener);
      } catch (const std::exception& e) {
        slot->subscribe_listener.failure(e.what());
      }
    });
    slot->client->set_connection_lost_handler([this, slot](const std::string&) {
      // Counted even when the slot is stopping or restarting; only then is the phase left as it
      // is.
      ++counters_.connection_losses;
      std::lock_guard<std::mutex> lock(slot->mu);
      if (slot->phase == Phase::kStopped || slot->phase == Phase::kRestarting) return;
      slot->phase = Phase::kDisconnected;
      slot->next_connect = Clock::now() + options_.reconnect_delay;
    });
    slot->client->set_message_callback([this, slot](mqtt::const_message_ptr msg) {
      try {
        // Runs on a Paho thread; HandleMessage takes the slot mutex itself.
        HandleMessage(*slot, msg->get_topic(), msg->to_string());
      } catch (...) {
        // A Paho thread must never see an exception of ours.
      }
    });
  }

  running_ = true;
  // The scheduler starts last, once every handler is in place.
  scheduler_ = std::thread([this] { SchedulerLoop(); });
  return {};
}

void DeviceFleet::HandleMessage(Slot& slot, const std::string& topic, const std::string& payload) {
  ++counters_.received;
  // Only topics of the form topic_base, a separator and a non-empty kind go further; others return
  // after being counted as received, not as rejected.
  if (topic.size() <= slot.topic_base.size() + 1 ||
      topic.compare(0, slot.topic_base.size(), slot.topic_base) != 0) {
    return;
  }
  const std::string kind = topic.substr(slot.topic_base.size() + 1);
  const std::string& id = slot.device.MainIdentifier();
  agentkit::Error err;
  std::string done;
  {
    // The device changes under the slot mutex, and logging happens after the mutex is released.
    std::lock_guard<std::mutex> lock(slot.mu);
    if (kind == "config") {
      ++counters_.configurations;
      err = slot.device.ApplyConfiguration(payload);
      if (!err) {
        // A new configuration asks Service for a state report at once.
        slot.state_now = true;
        done = fmt::format("interval {} ms", slot.device.interval_ms());
      }
    } else if (kind == "write") {
      ++counters_.writes;
      auto set = slot.device.ApplyWrite(payload);
      if (set.ok()) {
        done = fmt::format("{} output channel(s) set", *set);
      } else {
        err = set.error();
      }
    } else if (kind == "logicimage") {
      ++counters_.logic_images;
      auto rules = slot.device.ApplyLogicImage(payload);
      if (rules.ok()) {
        done = fmt::format("{} rule(s)", *rules);
      } else {
        err = rules.error();
      }
    } else if (kind == "fota") {
      ++counters_.firmware_updates;
      err = slot.device.CheckFirmwareUpdate(payload);
      // The restart itself waits for Service, which acts on it only in Online.
      if (!err) slot.restart = true;
    } else {
      // Unknown kinds return here, counted as received but neither applied nor rejected.
      return;
    }
  }
  if (err) {
    ++counters_.rejected;
    agentkit::Log().Warn("Message rejected",
                         {{"identifier", id}, {"type", kind}, {"err", err.Message()}});
    return;
  }
  if (kind == "config") {
    agentkit::Log().Debug("Configuration applied", {{"identifier", id}, {"info", done}});
  } else if (kind == "write") {
    agentkit::Log().Debug("Write applied", {{"identifier", id}, {"info", done}});
  } else if (kind == "logicimage") {
    agentkit::Log().Info("Logic image applied", {{"identifier", id}, {"info", done}});
  } else {
    agentkit::Log().Info("Firmware update requested, restarting", {{"identifier", id}});
  }
}

void DeviceFleet::Publish(Slot& slot, const std::string& topic, std::string payload) {
  try {
    // Messages go out at the configured QoS and are never retained.
    slot.client->publish(mqtt::make_message(topic, std::move(payload), options_.qos, false));
  } catch (const std::exception&) {
    // Not connected (any more): the connection-lost handler takes it from here.
    ++counters_.publish_errors;
  }
}

// Decides under the lock what to do and copies the payloads out, then makes the Paho calls with
// the lock released, since the handlers take the same mutex. In Online the priority is restart,
// then announce, then registration retry, then state report.
void DeviceFleet::Service(Slot& slot, Clock::time_point now) {
  enum class Step { kNone, kConnect, kAnnounce, kRegister, kState, kRestart };
  Step step = Step::kNone;
  std::string registration;
  std::string state;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    switch (slot.phase) {
      case Phase::kDisconnected:
        // Reconnects wait for next_connect, which failures push back by reconnect_delay.
        if (now >= slot.next_connect) {
          slot.phase = Phase::kConnecting;
          slot.connecting_since = now;
          step = Step::kConnect;
        }
        break;
      case Phase::kConnecting:
        // Paho reports every attempt within its connect time-out; should an
        // answer ever go missing, start over rather than wait forever.
        if (now - slot.connecting_since > kConnectWatchdog) {
          slot.phase = Phase::kDisconnected;
          // Setting next_connect to now lets the very next tick try again.
          slot.next_connect = now;
        }
        break;
      case Phase::kRestarting:
        // A new connection must not overtake the disconnect that is still
        // going out: Paho would drop the connect.
        if (now >= slot.restart_until &&
            (!slot.disconnecting || slot.disconnecting->is_complete())) {
          slot.disconnecting.reset();
          slot.phase = Phase::kConnecting;
          slot.connecting_since = now;
          step = Step::kConnect;
        }
        break;
      case Phase::kOnline:
        if (slot.restart) {
          slot.restart = false;
          slot.phase = Phase::kRestarting;
          slot.restart_until = now + options_.restart_delay;
          // PowerCycle brings the device back with fota_firmware; the target then moves on, so a
          // later update from 1.3 leads to 1.4.
          slot.device.PowerCycle(slot.fota_firmware);
          slot.fota_firmware = NextFirmware(slot.fota_firmware);
          // A report requested before the restart is dropped.
          slot.state_now = false;
          step = Step::kRestart;
        } else if (slot.announce) {
          slot.announce = false;
          // An unconfigured device registers together with the announcement and sets the retry
          // time.
          if (!slot.device.configured()) {
            registration = slot.device.EncodeRegistration();
            slot.next_register = now + options_.register_retry;
          }
          step = Step::kAnnounce;
        } else if (!slot.device.configured()) {
          if (now >= slot.next_register) {
            registration = slot.device.EncodeRegistration();
            slot.next_register = now + options_.register_retry;
            step = Step::kRegister;
          }
        } else if (slot.state_now || now >= slot.next_state) {
          slot.state_now = false;
          state = slot.device.NextState(options_.abnormal_rate);
          // The next report counts from this tick: an interval of 5000 ms gives now plus five
          // seconds.
          slot.next_state = now + std::chrono::milliseconds(slot.device.interval_ms());
          step = Step::kState;
        }
        break;
      default:
        break;
    }
  }
  switch (step) {
    case Step::kConnect:
      try {
        slot.client->connect(slot.connect_options, nullptr, slot.connect_listener);
      } catch (const std::exception&) {
        // A thrown connect takes the same failure path, which in Connecting schedules a retry
        // after reconnect_delay.
        slot.connect_listener.failure("connect refused");
      }
      break;
    case Step::kAnnounce:
      // The connection byte 1 goes first, then the registration when one was prepared.
      Publish(slot, slot.topic_base + "/connection", kConnected);
      if (!registration.empty()) {
        Publish(slot, kRootTopic, std::move(registration));
        ++counters_.registrations;
      }
      break;
    case Step::kRegister:
      Publish(slot, kRootTopic, std::move(registration));
      ++counters_.registrations;
      break;
    case Step::kState:
      Publish(slot, slot.topic_base, std::move(state));
      ++counters_.states;
      break;
    case Step::kRestart:
      // A device going down for an update says so; a clean disconnect does
      // not make the broker publish the will.
      Publish(slot, slot.topic_base + "/connection", kDisconnected);
      try {
        // Disconnects with a 500 ms timeout; the token is stored under the lock so the Restarting
        // case can wait for it.
        mqtt::token_ptr tok = slot.client->disconnect(500);
        std::lock_guard<std::mutex> lock(slot.mu);
        slot.disconnecting = std::move(tok);
      } catch (...) {
      }
      break;
    case Step::kNone:
      break;
  }
}

void DeviceFleet::SchedulerLoop() {
  // One thread serves every slot. sleep_until measures from the start of the tick, so service time
  // does not stretch the period. running_ is checked between slots, so Stop waits for at most one
  // more Service call.
  while (running_) {
    const auto now = Clock::now();
    for (auto& slot : slots_) {
      if (!running_) break;
      Service(*slot, now);
    }
    std::this_thread::sleep_until(now + options_.tick);
  }
}

void DeviceFleet::Stop(std::chrono::milliseconds grace) {
  // exchange lets Stop run only once, whether it is called directly or from the destructor.
  if (!running_.exchange(false)) return;
  // Joining first means no Service call runs while the slots are being stopped.
  if (scheduler_.joinable()) scheduler_.join();
  std::vector<mqtt::token_ptr> tokens;
  for (auto& slot : slots_) {
    bool online = false;
    {
      std::lock_guard<std::mutex> lock(slot->mu);
      online = slot->phase == Phase::kOnline;
      // Stopped makes the connected and connection-lost handlers leave the slot alone.
      slot->phase = Phase::kStopped;
    }
    try {
      // Only devices that were online send the byte 0 before disconnecting.
      if (online) Publish(*slot, slot->topic_base + "/connection", kDisconnected);
      if (slot->client->is_connected()) {
        // Each disconnect gets half the grace as its own timeout, and all tokens then share one
        // deadline of the full grace.
        tokens.push_back(slot->client->disconnect(static_cast<int>(grace.count() / 2)));
      }
    } catch (...) {
    }
  }
  const auto deadline = Clock::now() + grace;
  for (auto& tok : tokens) {
    try {
      tok->wait_until(deadline);
    } catch (...) {
    }
  }
  for (auto& slot : slots_) {
    // Handlers refer to the fleet; take them away before the clients go.
    try {
      slot->client->set_connected_handler(nullptr);
      slot->client->set_connection_lost_handler(nullptr);
      slot->client->set_message_callback(nullptr);
    } catch (...) {
    }
  }
}

// slots_ is fixed after Start, so it is walked without a fleet-wide lock; each slot is read under
// its own mutex.
FleetSnapshot DeviceFleet::Snapshot() const {
  FleetSnapshot s;
  s.devices = static_cast<int>(slots_.size());
  for (const auto& slot : slots_) {
    std::lock_guard<std::mutex> lock(slot->mu);
    if (slot->phase == Phase::kOnline) ++s.connected;
    if (slot->device.configured()) ++s.configured;
  }
  return s;
}

std::string DeviceFleet::SummaryLine() const {
  const FleetSnapshot s = Snapshot();
  // Counters are read one by one without a lock, so the line can mix values from slightly
  // different moments.
  const FleetCounters& c = counters_;
  return fmt::format(
      "{}/{} connected, {} registered, {} registrations sent, {} states sent, {} messages received "
      "(config {}, write {}, logic {}, fota {}), {} rejected, {} connection losses",
      s.connected, s.devices, s.configured, c.registrations.load(), c.states.load(),
      c.received.load(), c.configurations.load(), c.writes.load(), c.logic_images.load(),
      c.firmware_updates.load(), c.rejected.load(), c.connection_losses.load());
}

void DeviceFleet::WithDevice(int index,
                             const std::function<void(const SimulatedDevice&)>& fn) const {
  // at throws std::out_of_range for a bad index. fn runs under the slot mutex, so it must not call
  // back into the fleet for the same slot, through Snapshot for example, because std::mutex is not
  // recursive.
  const Slot& slot = *slots_.at(static_cast<size_t>(index));
  std::lock_guard<std::mutex> lock(slot.mu);
  fn(slot.device);
}

}  // namespace devicesim
