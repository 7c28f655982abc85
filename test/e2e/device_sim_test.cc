// The device simulator: its device model on its own, the fleet against a
// real mosquitto broker with a probe playing the agent, and the binary's
// options and last will.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "device_fleet.h"
#include "fakes/mosquitto_broker.h"
#include "mqtt_probe.h"
#include "simulated_device.h"

namespace {

using devicesim::SimulatedDevice;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The order is what the tests rely on: module 0 is digital in, module 1 is digital out, module 2
// is analog in. Configurations and writes are indexed the same way.
const std::vector<tessilv2::ModuleType> kModules = {tessilv2::CH8_DI_M12, tessilv2::CH8_DO_M12,
                                                    tessilv2::CH4_AI_INPUT};

SimulatedDevice MakeDevice(std::vector<tessilv2::ModuleType> modules = kModules) {
  devicesim::DeviceSpec spec;
  spec.identifiers = {"SIM-0001", "356938030000013"};
  spec.modules = std::move(modules);
  // Builds one device with two identifiers and the given modules. EncodeRegistration sends the
  // identifiers back in this order.
  auto device = SimulatedDevice::Create(spec, 42);
  EXPECT_TRUE(device.ok());
  return std::move(device).value();
}

// A configuration as the agent builds it for kModules.
tessilv2::Configuration AgentConfiguration(int interval, uint8_t do_values,
                                           int ai_channel0_type = tessilv2::ANCHOFF) {
  // Builds what the agent would send for kModules: one entry per module, in plug order, each with
  // a per-channel type list.
  tessilv2::Configuration c;
  c.set_interval(interval);
  auto* di = c.add_modules();
  di->set_type(tessilv2::CH8_DI_M12);
  // Eight digital channels share one byte. With Bit below, channel c is bit 0x80 >> c, so 0x81
  // means channels 0 and 7.
  di->mutable_digital()->set_values(std::string(1, '\0'));
  for (int i = 0; i < 8; ++i) di->mutable_digital()->add_type(tessilv2::INPUT);
  auto* dout = c.add_modules();
  dout->set_type(tessilv2::CH8_DO_M12);
  dout->mutable_digital()->set_values(std::string(1, static_cast<char>(do_values)));
  for (int i = 0; i < 8; ++i) dout->mutable_digital()->add_type(tessilv2::OUTPUT);
  auto* ai = c.add_modules();
  ai->set_type(tessilv2::CH4_AI_INPUT);
  for (int i = 0; i < 4; ++i) {
    auto* a = ai->mutable_analog();
    a->add_values(0);
    a->add_min_value(0);
    a->add_max_value(0);
    // Only channel 0 may get a measuring type; the others stay ANCHOFF. This is why only values(0)
    // is ever nonzero.
    a->add_type(i == 0 ? static_cast<tessilv2::AnalogChannelType>(ai_channel0_type)
                       : tessilv2::ANCHOFF);
    a->add_deadband(0);
  }
  return c;
}

tessilv2::State Decode(const std::string& payload) {
  tessilv2::State state;
  EXPECT_TRUE(state.ParseFromString(payload));
  return state;
}

// Reads the first byte of a module's digital values. at(0) throws if the state carries none.
uint8_t DigitalByte(const tessilv2::State& s, int module) {
  return static_cast<uint8_t>(s.module_state(module).digital().values().at(0));
}

// Channel 0 is the most significant bit. For example, channel 3 gives 0x80 >> 3 = 0x10.
bool Bit(uint8_t byte, int channel) { return (byte & (0x80 >> channel)) != 0; }

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Wraps a raw logic image in the LogicImage message the device expects on the wire.
std::string LogicMessage(const std::string& image) {
  tessilv2::LogicImage li;
  li.set_image(image);
  return li.SerializeAsString();
}

TEST(SimulatedDeviceTest, RegistersWithIdentifiersFirmwareAndModules) {
  SimulatedDevice device = MakeDevice();
  tessilv2::Registration reg;
  ASSERT_TRUE(reg.ParseFromString(device.EncodeRegistration()));
  EXPECT_THAT(reg.identifiers(), ElementsAre("SIM-0001", "356938030000013"));
  EXPECT_EQ(reg.fw_version(), "2.0.0");
  EXPECT_EQ(reg.device_type(), "Tessil Mobile (simulated)");
  EXPECT_THAT(reg.module_types(),
              ElementsAre(tessilv2::CH8_DI_M12, tessilv2::CH8_DO_M12, tessilv2::CH4_AI_INPUT));
  // A device that has only registered is not configured yet.
  EXPECT_FALSE(device.configured());
}

TEST(SimulatedDeviceTest, ConfigurationSetsIntervalChannelTypesAndOutputs) {
  SimulatedDevice device = MakeDevice();
  ASSERT_FALSE(device.ApplyConfiguration(
      AgentConfiguration(250, 0x81, tessilv2::AN_4_20mA).SerializeAsString()));
  EXPECT_TRUE(device.configured());
  EXPECT_EQ(device.interval_ms(), 250);
  // Values are random, so twenty states are checked and every one must satisfy the same ranges.
  for (int i = 0; i < 20; ++i) {
    tessilv2::State s = Decode(device.NextState(0.0));
    ASSERT_EQ(s.module_state_size(), 3);
    // The DO byte 0x81 from the configuration comes back unchanged in every state.
    EXPECT_EQ(DigitalByte(s, 1), 0x81);  // outputs hold what was configured
    ASSERT_EQ(s.module_state(2).analog().values_size(), 4);
    const int32_t measured = s.module_state(2).analog().values(0);
    // A channel configured as AN_4_20mA stays within 4000 to 20000 in every sample.
    EXPECT_GE(measured, 4000);
    EXPECT_LE(measured, 20000);
    EXPECT_THAT(s.module_state(2).analog().values(), ElementsAre(measured, 0, 0, 0));
    EXPECT_EQ(s.module_state(0).status_size(), 8);
    EXPECT_EQ(s.module_state(2).status_size(), 4);
    EXPECT_GE(s.csq(), 5);
    EXPECT_LE(s.csq(), 31);
  }
  // An interval of 0 keeps the current one; a tiny one is raised to 100 ms.
  ASSERT_FALSE(device.ApplyConfiguration(AgentConfiguration(0, 0).SerializeAsString()));
  EXPECT_EQ(device.interval_ms(), 250);
  ASSERT_FALSE(device.ApplyConfiguration(AgentConfiguration(5, 0).SerializeAsString()));
  EXPECT_EQ(device.interval_ms(), 100);
}

TEST(SimulatedDeviceTest, RefusesConfigurationsThatDoNotFit) {
  struct Case {
    std::string name;
    std::string payload;
    std::string error;
  };
  // Each case starts from a valid configuration and breaks exactly one thing in it, so the
  // expected message names that one fault.
  auto config = [](const std::function<void(tessilv2::Configuration&)>& change) {
    tessilv2::Configuration c = AgentConfiguration(1000, 0);
    change(c);
    return c.SerializeAsString();
  };
  const std::vector<Case> cases = {
      {"undecodable", Bytes({0x0a, 0x05, 0x01}), "undecodable configuration"},
      {"module missing", config([](auto& c) { c.mutable_modules()->RemoveLast(); }),
       "configuration for 2 modules, but 3 are plugged"},
      {"other module", config([](auto& c) { c.mutable_modules(1)->set_type(tessilv2::CH8_DO_M8); }),
       "configuration module 1 is CH8_DO_M8, but CH8_DO_M12 is plugged"},
      {"voltage type on a current module", config([](auto& c) {
         c.mutable_modules(2)->mutable_analog()->set_type(0, tessilv2::AN_0_10V);
       }),
       "module 2 channel 0: channel type 6 does not fit CH4_AI_INPUT"},
      {"output type on an input module", config([](auto& c) {
         c.mutable_modules(0)->mutable_digital()->set_type(3, tessilv2::OUTPUT);
       }),
       "module 0 channel 3: channel type 1 does not fit CH8_DI_M12"},
      {"analog settings for a digital module",
       config([](auto& c) { c.mutable_modules(0)->mutable_analog(); }),
       "configuration module 0 is not digital"},
  };
  // A fresh device for each case makes sure that every refusal leaves it unconfigured on its own
  // account.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDevice device = MakeDevice();
    agentkit::Error err = device.ApplyConfiguration(c.payload);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_FALSE(device.configured());
  }
}

TEST(SimulatedDeviceTest, WritesSetOutputsSeenInTheNextState) {
  // An analog output module takes the third slot here instead of the analog input.
  SimulatedDevice device =
      MakeDevice({tessilv2::CH8_DI_M12, tessilv2::CH8_DO_M12, tessilv2::CH3_AV_OUTPUT});
  tessilv2::Configuration c;
  c.set_interval(1000);
  for (auto type : {tessilv2::CH8_DI_M12, tessilv2::CH8_DO_M12}) {
    auto* m = c.add_modules();
    m->set_type(type);
    for (int i = 0; i < 8; ++i) {
      m->mutable_digital()->add_type(type == tessilv2::CH8_DI_M12 ? tessilv2::INPUT
                                                                  : tessilv2::OUTPUT);
    }
  }
  auto* ao = c.add_modules();
  ao->set_type(tessilv2::CH3_AV_OUTPUT);
  for (int i = 0; i < 3; ++i) ao->mutable_analog()->add_type(tessilv2::AN_0_10V);
  ASSERT_FALSE(device.ApplyConfiguration(c.SerializeAsString()));

  // The agent's write of true to module_1.channel_3: [empty, digital 0x10].
  tessilv2::Write w;
  // An empty write for module 0 leaves it untouched. The second write's byte 0x10 sets only
  // channel 3 of module 1.
  w.add_writes();
  w.add_writes()->mutable_digital()->set_values(Bytes({0x10}));
  auto set = device.ApplyWrite(w.SerializeAsString());
  ASSERT_TRUE(set.ok());
  // The test expects 8 back from a write that carries one digital byte.
  EXPECT_EQ(*set, 8);
  EXPECT_EQ(DigitalByte(Decode(device.NextState(0)), 1), 0x10);

  // Two empty writes skip modules 0 and 1, and the third write sets the analog outputs to (12, 0,
  // 0). The earlier digital 0x10 must survive it.
  tessilv2::Write analog;
  analog.add_writes();
  analog.add_writes();
  analog.add_writes()->mutable_analog()->add_values(12);
  ASSERT_TRUE(device.ApplyWrite(analog.SerializeAsString()).ok());
  tessilv2::State s = Decode(device.NextState(0));
  EXPECT_THAT(s.module_state(2).analog().values(), ElementsAre(12, 0, 0));
  EXPECT_EQ(DigitalByte(s, 1), 0x10);

  struct Case {
    tessilv2::Write write;
    std::string error;
  };
  // Three writes that the device must refuse. The last check shows that none of them changed the
  // outputs.
  std::vector<Case> cases(3);
  cases[0].write.add_writes()->mutable_digital()->set_values(Bytes({0xff}));
  cases[0].error = "module 0 (CH8_DI_M12) has no outputs";
  // Four writes are one more than the three plugged modules.
  for (int i = 0; i < 4; ++i) cases[1].write.add_writes();
  cases[1].error = "write for 4 modules, but 3 are plugged";
  cases[2].write.add_writes();
  cases[2].write.add_writes()->mutable_analog()->add_values(1);
  cases[2].error = "module 1 (CH8_DO_M12) has no analog outputs";
  for (const Case& c : cases) {
    auto result = device.ApplyWrite(c.write.SerializeAsString());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), c.error);
  }
  EXPECT_EQ(DigitalByte(Decode(device.NextState(0)), 1), 0x10);  // unchanged by refusals
}

TEST(SimulatedDeviceTest, LogicImageDrivesOutputsFromInputs) {
  SimulatedDevice device = MakeDevice();
  ASSERT_FALSE(device.ApplyConfiguration(
      AgentConfiguration(1000, 0, tessilv2::AN_0_20mA).SerializeAsString()));
  // The agent's image of ['module_0.channel_2-(=)-module_1.channel_5',
  // 'module_2.channel_0-(<10000)-module_1.channel_0'].
  const std::string image =
      Bytes({0, 0, 0, 0, 0x02, 0x0D, 0x01, 0x01, 0x00, 0x00, 0x10, 0x08, 0x00, 0x00, 0x10, 0x27});
  // The device answers with the number of rules it took.
  auto rules = device.ApplyLogicImage(LogicMessage(image));
  ASSERT_TRUE(rules.ok()) << rules.error().Message();
  EXPECT_EQ(*rules, 2);
  bool saw_on = false;
  bool saw_off = false;
  // Two hundred states give the random input time to be both on and off. Both rules are checked in
  // every state.
  for (int i = 0; i < 200; ++i) {
    tessilv2::State s = Decode(device.NextState(0));
    const uint8_t di = DigitalByte(s, 0);
    const uint8_t dout = DigitalByte(s, 1);
    ASSERT_EQ(Bit(dout, 5), Bit(di, 2)) << i;
    // The second rule drives DO channel 0 exactly while the analog value is below 10000.
    ASSERT_EQ(Bit(dout, 0), s.module_state(2).analog().values(0) < 10000) << i;
    (Bit(di, 2) ? saw_on : saw_off) = true;
  }
  EXPECT_TRUE(saw_on && saw_off);  // the input did move

  struct Case {
    std::string image;
    std::string error;
  };
  const std::vector<Case> refused = {
      {Bytes({1, 2, 255, 44}), "logic image version 01 02 ff 2c is not supported"},
      {Bytes({0, 0, 0, 0, 1}), "logic image of 5 bytes: expected 4 + 6 per rule"},
      {Bytes({0, 0, 0, 0, 0x00, 0x01, 0x01, 0x01, 0, 0}),
       "logic rule 0: channel 1 is not a digital output"},
      {Bytes({0, 0, 0, 0, 0x30, 0x08, 0x01, 0x01, 0, 0}),
       "logic rule 0: input channel 48 does not exist"},
      {Bytes({0, 0, 0, 0, 0x00, 0x08, 0x00, 0x01, 0, 0}),
       "logic rule 0: input kind 0 does not match module 0 (CH8_DI_M12)"},
  };
  // Each bad image is refused whole; the two rules from before stay in force.
  for (const Case& c : refused) {
    auto result = device.ApplyLogicImage(LogicMessage(c.image));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), c.error);
    EXPECT_EQ(device.rules().size(), 2u);  // the device keeps what it had
  }
  // The error message above gives the size as 4 bytes plus 6 per rule, so the 4-byte header alone
  // is a valid image with no rules and clears the rules set before.
  auto erased = device.ApplyLogicImage(LogicMessage(Bytes({0, 0, 0, 0})));
  ASSERT_TRUE(erased.ok());
  EXPECT_EQ(*erased, 0);
}

TEST(SimulatedDeviceTest, FirmwareUpdateRestartsTheDevice) {
  SimulatedDevice device = MakeDevice();
  ASSERT_FALSE(device.ApplyConfiguration(AgentConfiguration(300, 0xff).SerializeAsString()));
  ASSERT_TRUE(device.ApplyLogicImage(LogicMessage(Bytes({0, 0, 0, 0, 0, 8, 1, 1, 0, 0}))).ok());
  // A non-empty request passes the check. An empty one is refused with a message.
  EXPECT_FALSE(device.CheckFirmwareUpdate(Bytes({0x08, 0x01})));
  EXPECT_EQ(device.CheckFirmwareUpdate("").Message(),
            "firmware-update request with value 0 ignored");
  // A power cycle forgets the configuration, the logic rules and the interval, and the device
  // registers with the firmware it was given.
  device.PowerCycle("2.0.1");
  EXPECT_FALSE(device.configured());
  EXPECT_TRUE(device.rules().empty());
  EXPECT_EQ(device.interval_ms(), SimulatedDevice::kDefaultIntervalMs);
  tessilv2::Registration reg;
  ASSERT_TRUE(reg.ParseFromString(device.EncodeRegistration()));
  EXPECT_EQ(reg.fw_version(), "2.0.1");
}

TEST(SimulatedDeviceTest, ReportsAbnormalChannelsAtTheAskedRate) {
  SimulatedDevice device = MakeDevice();
  ASSERT_FALSE(device.ApplyConfiguration(AgentConfiguration(1000, 0).SerializeAsString()));
  // At rate 0 no channel is abnormal. At rate 1 exactly one channel in each state is abnormal,
  // summed over all modules.
  for (double rate : {0.0, 1.0}) {
    for (int i = 0; i < 30; ++i) {
      tessilv2::State s = Decode(device.NextState(rate));
      int abnormal = 0;
      for (const auto& m : s.module_state()) {
        for (int st : m.status()) abnormal += st != tessilv2::State::NORMAL;
      }
      EXPECT_EQ(abnormal, rate == 0.0 ? 0 : 1);
    }
  }
}

TEST(DeviceSimHelpersTest, ModuleListsNamesAndFirmware) {
  // Spaces after a comma are accepted. An empty list, a trailing comma, lower case, unknown names
  // and other separators are not.
  auto list = devicesim::ParseModuleList("CH8_DI_M12, CH8_DO_M12,CH4_AV_OUTPUT");
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(*list,
              ElementsAre(tessilv2::CH8_DI_M12, tessilv2::CH8_DO_M12, tessilv2::CH4_AV_OUTPUT));
  for (const char* bad : {"", "CH8_DI_M12,", "ch8_di_m12", "UNKNOWN_TESSIL", "CH8_DI_M12;X"}) {
    SCOPED_TRACE(bad);
    auto r = devicesim::ParseModuleList(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), HasSubstr("unknown module type"));
  }
  // Numbers are zero-padded to four digits. Longer numbers are kept whole, for example 12345 gives
  // D12345.
  EXPECT_EQ(devicesim::DeviceIdentifier("SIM-", 7), "SIM-0007");
  EXPECT_EQ(devicesim::DeviceIdentifier("D", 12345), "D12345");
  // The last numeric part is incremented, so 9 becomes 10, not 0. A version without a number gets
  // ".1" appended.
  EXPECT_EQ(devicesim::NextFirmware("2.0.9"), "2.0.10");
  EXPECT_EQ(devicesim::NextFirmware("beta"), "beta.1");
  for (int index : {1, 2, 999999}) {
    const std::string imei = devicesim::DeviceImei(index);
    ASSERT_EQ(imei.size(), 15u);
    int sum = 0;
    // Luhn check, walking from the rightmost digit. Every second digit is doubled, and 9 is
    // subtracted when the result exceeds 9; for example, 7 gives 14 and then 5.
    for (size_t i = 0; i < imei.size(); ++i) {
      int d = imei[imei.size() - 1 - i] - '0';
      if (i % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
      sum += d;
    }
    EXPECT_EQ(sum % 10, 0) << imei;  // a valid Luhn check digit
  }
}

// --- The fleet on a real broker ----------------------------------------------

class DeviceFleetTest : public ::testing::Test {
 protected:
  // A real broker, plus a probe subscribed to the registration topic, each device's topic and each
  // device's connection topic. "+" is the MQTT single-level wildcard.
  void SetUp() override {
    ASSERT_FALSE(broker_.Start());
    probe_ = std::make_unique<e2e::MqttProbe>(
        broker_.Port(), std::vector<std::string>{"/tsl4v2", "/tsl4v2/+", "/tsl4v2/+/connection"});
    ASSERT_TRUE(probe_->connected());
  }

  // Short retry, restart and reconnect delays keep the fleet tests within their timeouts.
  devicesim::FleetOptions Options(int count) {
    devicesim::FleetOptions o;
    o.broker_uri = broker_.URL();
    o.count = count;
    o.module_lists = {kModules};
    o.register_retry = milliseconds(300);
    o.restart_delay = seconds(1);
    o.reconnect_delay = milliseconds(300);
    return o;
  }

  // An empty firmware matches any version; otherwise fw_version must equal it as well.
  static bool IsRegistration(const e2e::MqttMessage& m, const std::string& id,
                             const std::string& firmware = "") {
    if (m.topic != "/tsl4v2") return false;
    tessilv2::Registration reg;
    return reg.ParseFromString(m.payload) && reg.identifiers_size() > 0 &&
           reg.identifiers(0) == id && (firmware.empty() || reg.fw_version() == firmware);
  }

  fakes::MosquittoBroker broker_;
  std::unique_ptr<e2e::MqttProbe> probe_;
};

TEST_F(DeviceFleetTest, DevicesRegisterReportAndFollowTheAgent) {
  devicesim::DeviceFleet fleet(Options(2));
  ASSERT_FALSE(fleet.Start());
  // One cursor is shared by every next() call, so each wait only sees messages after the previous
  // match. This enforces the order of events.
  size_t pos = 0;
  auto next = [&](const std::function<bool(const e2e::MqttMessage&)>& match,
                  milliseconds timeout = seconds(10)) {
    return probe_->WaitFor(match, timeout, &pos);
  };
  const std::string base = "/tsl4v2/SIM-0001";
  // The connection topic carries one byte: 0x01 when the device comes online, 0x00 when it goes.
  ASSERT_TRUE(next([&](const auto& m) {
    return m.topic == base + "/connection" && m.payload == std::string(1, '\x01');
  }));
  ASSERT_TRUE(next([&](const auto& m) { return IsRegistration(m, "SIM-0001"); }));
  // Unanswered, it registers again.
  ASSERT_TRUE(next([&](const auto& m) { return IsRegistration(m, "SIM-0001"); }));

  // Only SIM-0001 is configured, with a 100 ms interval, so states follow quickly.
  probe_->Publish(base + "/config", AgentConfiguration(100, 0).SerializeAsString());
  ASSERT_TRUE(next([&](const auto& m) { return m.topic == base; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(next([&](const auto& m) { return m.topic == base; }));
  // SIM-0002 never got a configuration, and none of the probe's messages may be a state from it.
  for (const auto& m : probe_->Messages()) {
    EXPECT_NE(m.topic, "/tsl4v2/SIM-0002") << "an unconfigured device reported state";
  }

  tessilv2::Write w;
  w.add_writes();
  w.add_writes()->mutable_digital()->set_values(Bytes({0x10}));
  probe_->Publish(base + "/write", w.SerializeAsString());
  ASSERT_TRUE(next(
      [&](const auto& m) { return m.topic == base && DigitalByte(Decode(m.payload), 1) == 0x10; }));

  // DO channel 0 follows DI channel 0.
  probe_->Publish(base + "/logicimage", LogicMessage(Bytes({0, 0, 0, 0, 0, 8, 1, 1, 0, 0})));
  // The rules are applied asynchronously. The fleet counter shows when the image has been taken.
  ASSERT_TRUE(
      e2e::WaitUntil([&] { return fleet.counters().logic_images.load() == 1; }, seconds(10)));
  // Starts the search one message past what was already received. A state published just before
  // the rules took hold is skipped this way.
  const size_t after_logic = probe_->Count() + 1;  // skip a state that may predate the rules
  pos = after_logic;
  for (int i = 0; i < 10; ++i) {
    auto state = next([&](const auto& m) { return m.topic == base; });
    ASSERT_TRUE(state);
    const tessilv2::State s = Decode(state->payload);
    EXPECT_EQ(Bit(DigitalByte(s, 1), 0), Bit(DigitalByte(s, 0), 0));
  }

  // A firmware update: gone, back, registered with the next firmware.
  probe_->Publish(base + "/fota", Bytes({0x08, 0x01}));
  ASSERT_TRUE(next([&](const auto& m) {
    return m.topic == base + "/connection" && m.payload == std::string(1, '\x00');
  }));
  ASSERT_TRUE(next([&](const auto& m) {
    return m.topic == base + "/connection" && m.payload == std::string(1, '\x01');
  }));
  ASSERT_TRUE(next([&](const auto& m) { return IsRegistration(m, "SIM-0001", "2.0.1"); }));
  // Snapshot shows no configured device after the update; the restart dropped SIM-0001's
  // configuration.
  EXPECT_EQ(fleet.Snapshot().configured, 0);

  // On Stop each device announces 0x00 on its connection topic. The test waits for the one from
  // SIM-0002.
  fleet.Stop();
  ASSERT_TRUE(next([&](const auto& m) {
    return m.topic == "/tsl4v2/SIM-0002/connection" && m.payload == std::string(1, '\x00');
  }));
}

TEST_F(DeviceFleetTest, DevicesComeBackAfterTheBrokerRestarts) {
  devicesim::DeviceFleet fleet(Options(3));
  ASSERT_FALSE(fleet.Start());
  ASSERT_TRUE(e2e::WaitUntil([&] { return fleet.Snapshot().connected == 3; }, seconds(10)));
  // The probe is released before the broker stops, and a new one is created once the broker is
  // back.
  probe_.reset();
  broker_.Stop();
  ASSERT_TRUE(e2e::WaitUntil([&] { return fleet.Snapshot().connected == 0; }, seconds(30)));
  ASSERT_FALSE(broker_.Start());
  probe_ = std::make_unique<e2e::MqttProbe>(
      broker_.Port(), std::vector<std::string>{"/tsl4v2", "/tsl4v2/+/connection"});
  ASSERT_TRUE(e2e::WaitUntil([&] { return fleet.Snapshot().connected == 3; }, seconds(30)));
  size_t pos = 0;
  for (const char* id : {"SIM-0001", "SIM-0002", "SIM-0003"}) {
    // Each id is searched from the same start. The three registrations may then arrive in any
    // order.
    size_t from = pos;
    EXPECT_TRUE(
        probe_->WaitFor([&](const auto& m) { return IsRegistration(m, id); }, seconds(10), &from))
        << id;
  }
  // At least one connection loss per device for the broker restart.
  EXPECT_GE(fleet.counters().connection_losses.load(), 3u);
  // Nothing answers the registrations in this test, so all three count as connected but none as
  // registered.
  EXPECT_THAT(fleet.SummaryLine(), HasSubstr("3/3 connected, 0 registered"));
}

// --- The binaries --------------------------------------------------------------

struct BadOptions {
  std::vector<std::string> args;
  std::string message;
};

// Runs the binary once per case with the case's arguments and waits for it to end. It must exit
// with status 2 and print the expected message. Each case logs to its own file, out0, out1, and so
// on.
void ExpectRefused(const std::string& binary, const std::vector<BadOptions>& cases,
                   const std::vector<std::string>& env = {}) {
  e2e::TempDir dir;
  int n = 0;
  for (const BadOptions& c : cases) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    e2e::ChildProcess p;
    const std::string log = dir.File("out" + std::to_string(n++));
    ASSERT_FALSE(p.Start(argv, env, log));
    // The child must end within 10 s. Running reaps it, so ExitCode has a status to report.
    ASSERT_TRUE(e2e::WaitUntil([&] { return !p.Running(); }, seconds(10)));
    EXPECT_EQ(p.ExitCode(), 2);
    EXPECT_THAT(e2e::ReadFile(log), HasSubstr(c.message));
  }
}

TEST(DeviceSimBinaryTest, RefusesBadOptionsWithClearMessages) {
  ExpectRefused(
      e2e::BinaryPath("tools/device-sim/tessil-device-sim"),
      {
          {{"--modules", "CH8_DI_M12,CH8_XX"}, "--modules: unknown module type \"CH8_XX\""},
          {{"--modules", "CH8_DI_M12;"}, "--modules: unknown module type \"\""},
          {{"--broker", "localhost"},
           "--broker: invalid address \"localhost\": expected host:port"},
          {{"--broker", "127.0.0.1:0"}, "the port must be a number from 1 to 65535"},
          {{"--prefix", "a/b"}, "--prefix must be 1 to 32 visible ASCII characters"},
          {{"--count", "0"}, "--count"},
          {{"--abnormal-rate", "2"}, "--abnormal-rate"},
          {{"--qos", "2"}, "--qos"},
          {{"--bogus"}, "bogus"},
      });
}

TEST(GatewaySimBinaryTest, RefusesBadOptionsWithClearMessages) {
  const std::string binary = e2e::BinaryPath("tools/gateway-sim/tessil-gateway-sim");
  // Without the id and token the binary refuses to start. The second call passes them through the
  // environment so the address options get checked.
  ExpectRefused(binary, {
                            {{}, "an agent id is required"},
                            {{"--agent-id", "a"}, "an agent token is required"},
                        });
  ExpectRefused(binary,
                {
                    {{"--grpc-listen", "nowhere"}, "--grpc-listen: invalid address \"nowhere\""},
                    {{"--http-listen", "127.0.0.1:99999"}, "--http-listen: invalid address"},
                    {{"--http-port-tries", "0"}, "--http-port-tries"},
                },
                {"TESSIL_GATEWAY_SIM_AGENT_ID=a", "TESSIL_GATEWAY_SIM_AGENT_TOKEN=t"});
}

// Binds an HTTP server of this test to a free port, so the simulator finds that port in use.
TEST(GatewaySimBinaryTest, TakesTheNextFreeHttpPortOnlyWhenAllowed) {
  // Something listens on a port already: an HTTP server of our own.
  httplib::Server blocker;
  const int taken = blocker.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  e2e::TempDir dir;
  const std::vector<std::string> env = {"TESSIL_GATEWAY_SIM_AGENT_ID=a",
                                        "TESSIL_GATEWAY_SIM_AGENT_TOKEN=t"};
  const std::string binary = e2e::BinaryPath("tools/gateway-sim/tessil-gateway-sim");
  const std::string listen = "127.0.0.1:" + std::to_string(taken);

  e2e::ChildProcess refused;
  ASSERT_FALSE(refused.Start({binary, "--grpc-listen", "127.0.0.1:0", "--http-listen", listen}, env,
                             dir.File("refused.log")));
  ASSERT_TRUE(e2e::WaitUntil([&] { return !refused.Running(); }, seconds(10)));
  // With the default single try the simulator exits with 1, and the message says one port was
  // tried from the taken one.
  EXPECT_EQ(refused.ExitCode(), 1);
  EXPECT_THAT(refused.Output(), HasSubstr("cannot serve HTTP on 127.0.0.1 (tried 1 port(s) from " +
                                          std::to_string(taken) + ")"));

  e2e::ChildProcess next;
  const std::string ready = dir.File("ready.json");
  // With 20 tries it moves on to a later free port and writes its addresses as JSON to the ready
  // file.
  ASSERT_FALSE(next.Start({binary, "--grpc-listen", "127.0.0.1:0", "--http-listen", listen,
                           "--http-port-tries", "20", "--ready-file", ready},
                          env, dir.File("next.log")));
  ASSERT_TRUE(e2e::WaitUntil([&] { return !e2e::ReadFile(ready).empty(); }, seconds(10)))
      << next.Output();
  const auto addresses = nlohmann::json::parse(e2e::ReadFile(ready));
  const std::string url = addresses["http"];
  // The port is the text after the last ':' of the "http" URL. It must lie within the 19 ports
  // after the taken one.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  EXPECT_GT(port, taken);
  EXPECT_LE(port, taken + 19);
  // SIGTERM makes the simulator end normally with status 0.
  EXPECT_EQ(next.Stop(SIGTERM, seconds(10)), 0);
}

TEST(DeviceSimBinaryTest, BrokerTellsOfADeviceThatDies) {
  fakes::MosquittoBroker broker;
  ASSERT_FALSE(broker.Start());
  e2e::MqttProbe probe(broker.Port(), {"/tsl4v2/+/connection"});
  ASSERT_TRUE(probe.connected());
  e2e::TempDir dir;
  e2e::ChildProcess sim;
  // A 0.3 s summary interval makes the "Summary:" line appear well within the wait below.
  ASSERT_FALSE(sim.Start({e2e::BinaryPath("tools/device-sim/tessil-device-sim"), "--broker",
                          broker.Address(), "--prefix", "DIE-", "--summary-interval", "0.3"},
                         {}, dir.File("sim.log")));
  size_t pos = 0;
  ASSERT_TRUE(probe.WaitFor(
      [](const auto& m) { return m.topic == "/tsl4v2/DIE-0001/connection" && m.payload == "\x01"; },
      seconds(10), &pos));
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return sim.Output().find("Summary: 1/1 connected") != std::string::npos; },
      seconds(10)));
  // SIGKILL gives the device no chance to say goodbye. The 0x00 on its connection topic must
  // therefore come from the broker, as the MQTT last will registered at connect.
  sim.Stop(SIGKILL, seconds(5));
  auto will = probe.WaitFor([](const auto& m) { return m.topic == "/tsl4v2/DIE-0001/connection"; },
                            seconds(10), &pos);
  ASSERT_TRUE(will);
  EXPECT_EQ(will->payload, std::string(1, '\x00'));
}

}  // namespace
