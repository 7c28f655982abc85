// Device message construction through the record: configuration, write, firmware update, logic
// image and state messages.

#include "device/device_messages.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "device/device.h"
#include "unit/device/record_fixtures.h"

namespace device::testing {
namespace {

using google::protobuf::Value;
using google::protobuf::util::MessageDifferencer;
using ::testing::IsEmpty;

// Serializes a tessilv2::State with the given CSQ and one module_state per entry. Entries keep
// their order, so the n-th entry is read as module_n: a second entry on a one-module thing fails
// on module_1.channel_0 in BadStatesChangeNothing.
std::string State(int csq, std::initializer_list<tessilv2::State::ModuleState> modules) {
  tessilv2::State state;
  state.set_csq(csq);
  for (const auto& m : modules) *state.add_module_state() = m;
  return state.SerializeAsString();
}

// Stores the bytes unchanged as the digital values. In the test below, "\x40" (only bit 6 set)
// comes out as module_0.channel_1 alone, which shows that channel 0 is the top bit of the first
// byte.
tessilv2::State::ModuleState Digital(std::string bytes) {
  tessilv2::State::ModuleState m;
  m.mutable_digital()->set_values(std::move(bytes));
  return m;
}

// Values go to the channels in order. Each status is cast straight from int to ChannelStatus and
// lines up with the channel of the same index. In the second test, statuses {0, 1} report only
// module_1.channel_1, as SHORT.
tessilv2::State::ModuleState Analog(std::initializer_list<int> values,
                                    std::initializer_list<int> statuses = {}) {
  tessilv2::State::ModuleState m;
  for (int v : values) m.mutable_analog()->add_values(v);
  for (int s : statuses) m.add_status(static_cast<tessilv2::State::ChannelStatus>(s));
  return m;
}

// One fake service per test, shared by each record the test generates.
class DeviceMessagesTest : public ::testing::Test {
 protected:
  std::shared_ptr<fakes::FakeService> service_ = std::make_shared<fakes::FakeService>();
};

TEST_F(DeviceMessagesTest, StateChangesAreStoredAndReportedOnce) {
  auto record = GeneratedRecord({"CH8_DI_M12"}, service_);
  // Kept as the shared stored object so that, after processing, the test can check that the record
  // swapped in a new object instead of editing this one.
  StoredPropertyPtr before = *record->FindProperty("module_0.channel_1");

  const std::string payload = State(17, {Digital("\x40")});
  // The test expects exactly one delta, for channel_1, and nothing else from this payload.
  auto deltas = record->ProcessStateMessage(payload);
  ASSERT_TRUE(deltas.ok()) << deltas.error().Message();
  ASSERT_EQ(deltas->size(), 1u);
  EXPECT_EQ((*deltas)[0].Name, "module_0.channel_1");
  EXPECT_EQ((*deltas)[0].Timestamp, 0);
  const auto* value = std::get_if<Value>(&(*deltas)[0].Value.storage());
  ASSERT_NE(value, nullptr);
  EXPECT_TRUE(value->bool_value());
  EXPECT_TRUE(record->FindProperty("module_0.channel_1").value()->value().bool_value());
  EXPECT_FALSE(before->value().bool_value());  // handed-out objects stay as they were

  // Sending the same payload again finds every value already stored, so a change is reported only
  // once.
  auto again = record->ProcessStateMessage(payload);
  ASSERT_TRUE(again.ok());
  EXPECT_THAT(*again, IsEmpty());
}

TEST_F(DeviceMessagesTest, StateWithStatusesCSQAndAnalogValues) {
  auto record = GeneratedRecord({"CH8_DI_M12", "CH3_AI_INPUT"}, service_);
  // Only differences from the stored values are reported. Digital "\x00", analog channel_2 = 0 and
  // status 0 on channel_0 give no delta, so the expected map has none of them.
  auto deltas =
      record->ProcessStateMessage(State(20, {Digital("\x00"), Analog({4000, -12, 0}, {0, 1})}));
  ASSERT_TRUE(deltas.ok()) << deltas.error().Message();
  // Deltas are keyed by name so the comparison does not depend on their order.
  std::map<std::string, std::string> got;
  for (const auto& d : *deltas) {
    got[d.Name] = std::get<Value>(d.Value.storage()).ShortDebugString();
  }
  // The channel_status delta holds only the entry that changed, not a whole status table.
  EXPECT_EQ(
      got,
      (std::map<std::string, std::string>{
          {"CSQ", "number_value: 20"},
          {"module_1.channel_0", "number_value: 4000"},
          {"module_1.channel_1", "number_value: -12"},
          {"channel_status", Object({{"module_1.channel_1", Text("SHORT")}}).ShortDebugString()},
      }));
  EXPECT_EQ(record->CloneProperty("channel_status")
                ->value()
                .struct_value()
                .fields()
                .at("module_1.channel_1")
                .string_value(),
            "SHORT");
  EXPECT_EQ(record->CloneProperty("CSQ")->value().number_value(), 20);
}

TEST_F(DeviceMessagesTest, BadStatesChangeNothing) {
  auto record = GeneratedRecord({"CH4_AI_INPUT"}, service_);
  // Snapshots taken before any bad payload. Each failing case below must leave these and
  // channel_status exactly as they were, so a payload that fails partway may not apply its earlier
  // channels.
  const auto before = record->CloneActiveProperties();
  const auto status_before = *record->CloneProperty("channel_status");
  struct Case {
    const char* name;
    std::string payload;
    std::string error;  // empty: any decoding error
  };
  // With CH4_AI_INPUT as the only module, a fifth analog value addresses channel_4 and a second
  // module addresses module_1. Both fail on the missing property name.
  const Case cases[] = {
      {"undecodable", std::string("\x0a\xff", 2), ""},
      {"wrong wire type", std::string("\x12\x01\x05", 3), ""},
      {"too many analog values", State(3, {Analog({1, 2, 3, 4, 5})}),
       "property module_0.channel_4 does not exist"},
      {"module beyond the thing", State(3, {Analog({1}), Analog({1})}),
       "property module_1.channel_0 does not exist"},
      {"module state without content", State(3, {tessilv2::State::ModuleState()}),
       "unknown module state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto deltas = record->ProcessStateMessage(c.payload);
    ASSERT_FALSE(deltas.ok());
    // StartsWith with an empty expected error matches any message, which is how the two decoding
    // cases accept any error text.
    EXPECT_THAT(deltas.error().Message(), ::testing::StartsWith(c.error));
    const auto after = record->CloneActiveProperties();
    for (const auto& [name, property] : before) {
      EXPECT_TRUE(MessageDifferencer::Equals(*after.at(name), *property)) << name;
    }
    EXPECT_TRUE(
        MessageDifferencer::Equals(*record->CloneProperty("channel_status"), status_before));
  }

  // A thing without "channel_status" cannot take any state message.
  ASSERT_FALSE(record->DeleteProperty("channel_status"));
  // Even a state with no modules fails once channel_status is gone: the record needs that property
  // before it looks at any module.
  EXPECT_EQ(record->ProcessStateMessage(State(17, {})).error().Message(),
            "property channel_status does not exist");
}

TEST_F(DeviceMessagesTest, ConfigurationMessage) {
  // A missing configuration and a configuration without a module list fail with different
  // messages.
  EXPECT_EQ(MakeRecord(std::nullopt)->CreateConfigurationMessage().error().Message(),
            "configuration not found");
  EXPECT_EQ(MakeRecord(MakeConfig(Json(R"({"interval": 5})")))
                ->CreateConfigurationMessage()
                .error()
                .Message(),
            "module types not found");

  auto record = GeneratedRecord({"CH8_DO_M12"}, service_);
  // Channels 0 and 7 are set true, so the digital values byte below is 0x80 | 0x01 = "\x81".
  ASSERT_FALSE(record->WriteProperty(BuildWrite(kThing, "module_0.channel_0", Bool(true))));
  ASSERT_FALSE(record->WriteProperty(BuildWrite(kThing, "module_0.channel_7", Bool(true))));
  auto bytes = record->CreateConfigurationMessage();
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  tessilv2::Configuration config;
  ASSERT_TRUE(config.ParseFromString(*bytes));
  EXPECT_EQ(config.interval(), 1000);
  ASSERT_EQ(config.modules_size(), 1);
  EXPECT_EQ(config.modules(0).type(), tessilv2::CH8_DO_M12);
  EXPECT_EQ(config.modules(0).digital().values(), "\x81");
  // One channel type per channel of the 8-channel module.
  EXPECT_EQ(config.modules(0).digital().type_size(), 8);

  // Encoding errors come through unchanged.
  gateway::Property broken = *record->CloneProperty("module_0.channel_2");
  (*broken.mutable_attributes()->mutable_fields())["channelType"] = Text("INPUT");
  // The invalid channel type is stored without complaint; the error only shows up when the
  // configuration message is encoded.
  record->SaveProperty(broken);
  EXPECT_EQ(record->CreateConfigurationMessage().error().Message(),
            "property module_0.channel_2: channel type INPUT is not valid for CH8_DO_M12 modules");
}

TEST_F(DeviceMessagesTest, WriteMessage) {
  auto record = GeneratedRecord({"CH8_DI_M12", "CH8_DO_M12"}, service_);
  // CH8_DO_M12 has channels 0 to 7, so channel_9 is unknown.
  auto err = record->CreateWriteMessage(BuildWrite(kThing, "module_1.channel_9", Bool(true)));
  EXPECT_EQ(err.error().Message(), "property module_1.channel_9 does not exist");

  auto bytes = record->CreateWriteMessage(BuildWrite(kThing, "module_1.channel_3", Bool(true)));
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(Hex(*bytes),
            "0a00"
            "0a05"
            "1203"
            "0a0110");
  // The stored value follows the device's next state message, not the write.
  EXPECT_FALSE(record->CloneProperty("module_1.channel_3")->value().bool_value());

  // A static property is held but is no channel: the encoder refuses it.
  EXPECT_FALSE(record->CreateWriteMessage(BuildWrite(kThing, "channel_status", Bool(true))).ok());
  // Without configuration: the module-list error.
  auto bare = MakeRecord(std::nullopt, {Prop("CSQ", Num(1))});
  // CSQ exists, but the encoder first needs the module list, so the configuration error comes
  // first.
  EXPECT_EQ(bare->CreateWriteMessage(BuildWrite(kThing, "CSQ", Num(1))).error().Message(),
            "configuration not found");
}

TEST_F(DeviceMessagesTest, FotaAndLogicImageMessages) {
  auto bare = MakeRecord(std::nullopt);
  // The firmware update message needs no configuration.
  EXPECT_EQ(bare->CreateFOTAMessage().value(), std::string("\x08\x01", 2));
  const Value erase = Object({{"no_logic", Text("x")}});
  // Given a value or not, the logic image still needs the module list.
  EXPECT_EQ(bare->CreateLogicImageMessage("erase_logic", &erase).error().Message(),
            "configuration not found");

  auto record = MakeRecord(MakeConfig(DeviceConfig({"CH8_DI_M12"})));
  // erase_logic with no value succeeds once a configuration is present.
  auto image = record->CreateLogicImageMessage("erase_logic", nullptr);
  ASSERT_TRUE(image.ok()) << image.error().Message();
  tessilv2::LogicImage message;
  ASSERT_TRUE(message.ParseFromString(*image));
  EXPECT_EQ(message.image(), std::string(4, '\0'));
  // Compiler errors come through unchanged.
  EXPECT_EQ(record->CreateLogicImageMessage("logic_image", nullptr).error(), ErrLogicInvalidValues);
}

// The deltas follow the order of the changes ("b" before "a"), not name order, and carry timestamp
// 0.
TEST(DeviceMessagesHelpersTest, ToPropertyDeltasKeepsOrderAndStampsNow) {
  StateChanges changes = {{"b", Num(1)}, {"a", Bool(true)}};
  auto deltas = ToPropertyDeltas(changes);
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0].Name, "b");
  EXPECT_EQ(deltas[1].Name, "a");
  EXPECT_EQ(deltas[1].Timestamp, 0);
  EXPECT_TRUE(std::get<Value>(deltas[1].Value.storage()).bool_value());
}

}  // namespace
}  // namespace device::testing
