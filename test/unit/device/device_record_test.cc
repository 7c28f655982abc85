// The device record: configuration readers, property store, comparison rules, state flags.

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "device/device.h"
#include "device/thing_description.h"
#include "unit/device/record_fixtures.h"

namespace device::testing {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;
using google::protobuf::util::MessageDifferencer;

TEST(DeviceRecordTest, RecordWithoutConfigurationFailsEveryReader) {
  // The record is built from just a thing id (7), a background context and a null third argument,
  // so it starts with no configuration and no properties.
  auto made = NewAsyncTessil(
      [] {
        api::ID id;
        id.set_thingid(7);
        return id;
      }(),
      agentkit::Context::Background(), nullptr);
  ASSERT_TRUE(made.ok());
  DevicePtr record = *made;

  EXPECT_EQ(record->ThingId(), 7u);
  // A new record starts in READY mode.
  EXPECT_EQ(record->Mode(), gateway::ComState::READY);
  EXPECT_EQ(record->ConfigurationValue().error(), agentkit::ErrConfigNotFound);
  EXPECT_EQ(record->Modules().error().Message(), "configuration not found");
  EXPECT_EQ(record->Identifiers().error().Message(), "configuration not found");
  EXPECT_EQ(record->MainIdentifier().error().Message(), "configuration not found");
  EXPECT_EQ(record->Firmware().error().Message(), "configuration not found");
  EXPECT_EQ(record->AutoDelivery().error().Message(), "configuration not found");
  EXPECT_FALSE(record->CloneConfiguration().has_value());
  EXPECT_FALSE(record->IsComplete());
}

// A configuration with no value and one whose value is an empty Struct both read as "empty
// configuration", and the typed readers report ErrConfigEmpty.
TEST(DeviceRecordTest, ConfigurationWithoutValueOrFieldsIsEmpty) {
  gateway::Config no_value;
  no_value.mutable_id()->set_thingid(kThing);
  for (const auto& config : {no_value, MakeConfig(Struct())}) {
    auto record = MakeRecord(config);
    EXPECT_EQ(record->ConfigurationValue().error().Message(), "empty configuration");
    EXPECT_EQ(record->Modules().error(), agentkit::ErrConfigEmpty);
    EXPECT_EQ(record->MainIdentifier().error(), agentkit::ErrConfigEmpty);
  }
}

TEST(DeviceRecordTest, TypedReadersOnAConfiguration) {
  // DeviceConfig fills in two identifiers with "A1" first, firmware "1.2" and auto.delivery true,
  // which the checks below read back.
  auto record = MakeRecord(MakeConfig(DeviceConfig({"CH8_DI_M12", "CH4_AI_INPUT"})));
  auto modules = record->Modules();
  ASSERT_TRUE(modules.ok());
  ASSERT_EQ(modules->size(), 2u);
  EXPECT_EQ((*modules)[1].string_value(), "CH4_AI_INPUT");
  EXPECT_EQ(record->MainIdentifier().value(), "A1");
  EXPECT_EQ(record->Identifiers()->size(), 2u);
  EXPECT_EQ(record->Firmware()->string_value(), "1.2");
  ASSERT_TRUE(record->AutoDelivery().ok());
  EXPECT_TRUE(record->AutoDelivery().value()->bool_value());
}

// Configurations whose one field is broken in some way, and what each reader makes of it.
TEST(DeviceRecordTest, MalformedConfigurationFields) {
  struct Case {
    const char* name;
    const char* json;
    const char* identifiers_error;  // nullptr: reads fine
    const char* main_identifier;    // when it reads fine
    const char* modules_error;
    const char* firmware_error;
  };
  // Only the first case reads its identifiers. A number as the first entry does not fail:
  // MainIdentifier returns the empty string. A text instead of a list, an empty list and a missing
  // key all give "identifiers not found".
  const Case cases[] = {
      {"first identifier a number", R"({"identifiers": [5, "B"], "modules": ["CH8_DI_M12"],
        "firmware": "x"})",
       nullptr, "", nullptr, nullptr},
      {"identifiers a text", R"({"identifiers": "A1", "modules": "CH8_DI_M12"})",
       "identifiers not found", nullptr, "module types not found", "firmware not found"},
      {"empty lists", R"({"identifiers": [], "modules": []})", "identifiers not found", nullptr,
       "module types not found", "firmware not found"},
      {"absent", R"({"interval": 5})", "identifiers not found", nullptr, "module types not found",
       "firmware not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = MakeRecord(MakeConfig(Json(c.json)));
    auto ids = record->Identifiers();
    auto main = record->MainIdentifier();
    if (c.identifiers_error) {
      EXPECT_EQ(ids.error().Message(), c.identifiers_error);
      EXPECT_EQ(ids.error(), ErrIdNotFound);
      // MainIdentifier reports the same error as Identifiers whenever the list cannot be read.
      EXPECT_EQ(main.error().Message(), c.identifiers_error);
    } else {
      ASSERT_TRUE(ids.ok());
      EXPECT_EQ(ids->size(), 2u);
      ASSERT_TRUE(main.ok());
      EXPECT_EQ(*main, c.main_identifier);
    }
    auto modules = record->Modules();
    if (c.modules_error) {
      EXPECT_EQ(modules.error().Message(), c.modules_error);
    } else {
      EXPECT_TRUE(modules.ok());
    }
    auto firmware = record->Firmware();
    if (c.firmware_error) {
      EXPECT_EQ(firmware.error().Message(), c.firmware_error);
    } else {
      EXPECT_TRUE(firmware.ok());
    }
    // No "auto.delivery" is not an error.
    auto auto_delivery = record->AutoDelivery();
    // A missing "auto.delivery" reads as success holding an empty optional.
    ASSERT_TRUE(auto_delivery.ok());
    EXPECT_FALSE(auto_delivery->has_value());
  }
}

// Result table worked out: a plain value change, a removed item or a new data type always gives
// true. A changed attribute, minimum or maximum gives true only when auto.delivery is the boolean
// true or there is no configuration; false, absent and text all give false.
TEST(DeviceRecordTest, SavePropertyResults) {
  // "auto.delivery" of the configuration: true, false, absent, not a boolean, no configuration.
  struct Delivery {
    const char* name;
    std::optional<gateway::Config> config;
  };
  auto with_delivery = [](std::optional<Value> flag) {
    Struct value = DeviceConfig({"CH4_AI_INPUT"});
    // The fixture's flag is erased first, so the "absent" case really has no key, and a
    // non-boolean can replace it.
    value.mutable_fields()->erase("auto.delivery");
    if (flag) (*value.mutable_fields())["auto.delivery"] = *flag;
    return MakeConfig(value);
  };
  const Delivery deliveries[] = {
      {"auto.delivery true", with_delivery(Bool(true))},
      {"auto.delivery false", with_delivery(Bool(false))},
      {"auto.delivery absent", with_delivery(std::nullopt)},
      {"auto.delivery a text", with_delivery(Text("true"))},
      {"no configuration", std::nullopt},
  };

  // How the stored channel changes, and the expected result per delivery case above.
  struct Change {
    const char* name;
    std::function<void(gateway::Property&)> apply;
    // One entry per delivery case, in the order of the deliveries array.
    bool expected[5];
  };
  const Change changes[] = {
      {"value only",
       [](gateway::Property& p) { *p.mutable_value() = Num(3); },
       {true, true, true, true, true}},
      {"attributes",
       [](gateway::Property& p) {
         (*p.mutable_attributes()->mutable_fields())["channelType"] = Text("AN_4_20mA");
       },
       {true, false, false, false, true}},
      {"minimum (both have one)",
       [](gateway::Property& p) { *p.mutable_minimum() = Num(4); },
       {true, false, false, false, true}},
      {"maximum (both have one)",
       [](gateway::Property& p) { *p.mutable_maximum() = Num(30); },
       {true, false, false, false, true}},
      // A side that lacks the item does not count as a trigger; the change still counts.
      {"maximum removed",
       [](gateway::Property& p) { p.clear_maximum(); },
       {true, true, true, true, true}},
      {"attributes removed",
       [](gateway::Property& p) { p.clear_attributes(); },
       {true, true, true, true, true}},
      {"data type", [](gateway::Property& p) { p.set_type(12); }, {true, true, true, true, true}},
  };

  for (size_t d = 0; d < std::size(deliveries); ++d) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(deliveries[d].name) + ", " + change.name);
      // Minimum 0 and maximum 20 are set on the stored side so that the "both have one" changes
      // compare two present items.
      gateway::Property stored = ChannelProp("module_0.channel_1", "CH4_AI_INPUT", Num(1));
      *stored.mutable_minimum() = Num(0);
      *stored.mutable_maximum() = Num(20);
      auto record = MakeRecord(deliveries[d].config, {stored});
      gateway::Property fresh = stored;
      change.apply(fresh);
      // The property must be stored in every case; only the returned flag varies.
      auto result = record->SaveProperty(fresh);
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, change.expected[d]);
      // Stored whatever the result.
      EXPECT_TRUE(MessageDifferencer::Equals(*record->CloneProperty("module_0.channel_1"), fresh));
    }
  }
}

TEST(DeviceRecordTest, SavePropertyIdenticalKeepsTheStoredObject) {
  gateway::Property stored = ChannelProp("module_0.channel_1", "CH8_DI_M12", Bool(true));
  auto record = MakeRecord(MakeConfig(DeviceConfig({"CH8_DI_M12"})), {stored});
  StoredPropertyPtr before = *record->FindProperty("module_0.channel_1");
  // An identical save returns false, and the same stored pointer stays in place instead of being
  // replaced.
  EXPECT_FALSE(*record->SaveProperty(stored));
  EXPECT_EQ(record->FindProperty("module_0.channel_1").value(), before);

  // The comparison sees the current value, not the one the property was stored with.
  ASSERT_FALSE(record->WriteProperty(BuildWrite(kThing, "module_0.channel_1", Bool(false))));
  // The write set the stored value to false, so saving the original (true) counts as a change and
  // restores true.
  EXPECT_TRUE(*record->SaveProperty(stored));
  EXPECT_TRUE(record->FindProperty("module_0.channel_1").value()->value().bool_value());
}

TEST(DeviceRecordTest, SavePropertyOfNewAndStaticProperties) {
  // Properties built with 14 as the last Prop argument land in the static set, as the size checks
  // below show.
  auto record = MakeRecord(MakeConfig(DeviceConfig({"CH8_DI_M12"})),
                           {Prop("channel_status", Object({{"All", Text("NORMAL")}}), 14)});
  // A changed static property: stored, result false.
  auto changed = Prop("channel_status", Object({{"module_0.channel_1", Text("SHORT")}}), 14);
  // A changed static property returns false even though it is stored.
  EXPECT_FALSE(*record->SaveProperty(changed));
  // The new value replaces the old one whole: the "All" entry is gone, not merged.
  EXPECT_EQ(record->CloneProperty("channel_status")->value().struct_value().fields().size(), 1u);
  EXPECT_EQ(record->CloneStaticProperties().size(), 1u);
  // A new static and a new active property: stored in their sets, result false.
  EXPECT_FALSE(*record->SaveProperty(Prop("configured_logic", Text("x"), 14)));
  EXPECT_FALSE(*record->SaveProperty(ChannelProp("module_0.channel_0", "CH8_DI_M12")));
  // New properties return false as well. CSQ, built without the 14, goes into the active set.
  EXPECT_FALSE(*record->SaveProperty(Prop("CSQ", Num(3))));
  EXPECT_EQ(record->CloneStaticProperties().size(), 2u);
  auto active = record->CloneActiveProperties();
  EXPECT_EQ(active.size(), 2u);
  EXPECT_TRUE(active.contains("CSQ"));
}

// TriggerPropertyUpdates is true only when an item both sides have differs. bare lacks the
// attributes, minimum and maximum, so it gives false in either order, and a different value alone
// gives false.
TEST(DeviceRecordTest, TriggerPropertyUpdatesIgnoresMissingSides) {
  gateway::Property bare = Prop("module_0.channel_0", Num(1));
  gateway::Property full = ChannelProp("module_0.channel_0", "CH4_AI_INPUT", Num(1));
  *full.mutable_minimum() = Num(1);
  *full.mutable_maximum() = Num(2);
  EXPECT_FALSE(TriggerPropertyUpdates(bare, full));
  EXPECT_FALSE(TriggerPropertyUpdates(full, bare));
  EXPECT_FALSE(TriggerPropertyUpdates(full, full));
  gateway::Property other = full;
  *other.mutable_value() = Num(9);  // values do not matter here
  EXPECT_FALSE(TriggerPropertyUpdates(full, other));
  *other.mutable_maximum() = Num(3);
  // Maximum 2 against 3 is present on both sides and differs, so the result is true.
  EXPECT_TRUE(TriggerPropertyUpdates(full, other));
}

TEST(DeviceRecordTest, SaveConfigurationAndAttributesStoreOnlyChanges) {
  auto record = MakeRecord(std::nullopt);
  gateway::Config config = MakeConfig(DeviceConfig({"CH8_DI_M12"}));
  // The first save of a configuration returns true; saving it again returns false.
  EXPECT_TRUE(*record->SaveConfiguration(config));
  EXPECT_FALSE(*record->SaveConfiguration(config));
  auto stored = record->ConfigurationValue().value();
  // Equal by content, even when its id differs: only the value is compared.
  gateway::Config same_value = config;
  same_value.mutable_id()->set_name("other");
  EXPECT_FALSE(*record->SaveConfiguration(same_value));
  // An equal value keeps the stored pointer unchanged.
  EXPECT_EQ(record->ConfigurationValue().value(), stored);

  gateway::Config changed = config;
  (*changed.mutable_value()->mutable_fields())["interval"] = Num(500);
  EXPECT_TRUE(*record->SaveConfiguration(changed));
  EXPECT_EQ(record->ConfigurationValue().value()->fields().at("interval").number_value(), 500);
  // A configuration handed out earlier is a snapshot: the replacement does not change it.
  EXPECT_EQ(stored->fields().at("interval").number_value(), 1000);

  // No attributes have been stored yet, so the reader returns null.
  EXPECT_EQ(record->Attributes(), nullptr);
  Struct attributes = Json(R"({"title": "T"})");
  EXPECT_TRUE(*record->UpdateAttributes(attributes));
  // Saving the same attributes again returns false; only a changed title returns true.
  EXPECT_FALSE(*record->UpdateAttributes(attributes));
  EXPECT_TRUE(*record->UpdateAttributes(Json(R"({"title": "U"})")));
  EXPECT_EQ(record->Attributes()->fields().at("title").string_value(), "U");
}

TEST(DeviceRecordTest, ClonesAreIndependentCopies) {
  gateway::Property channel = ChannelProp("module_0.channel_0", "CH4_AI_INPUT", Num(5));
  *channel.mutable_maximum() = Num(20);
  auto record = MakeRecord(MakeConfig(DeviceConfig({"CH4_AI_INPUT"})),
                           {channel, Prop("channel_status", Text("x"), 14)});

  // Each clone is checked for independence by editing it and then reading the record again.
  auto clone = record->CloneProperty("module_0.channel_0");
  ASSERT_TRUE(clone.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*clone, channel));
  (*clone->mutable_attributes()->mutable_fields())["module"] = Text("changed");
  clone->mutable_id()->set_name("changed");
  *clone->mutable_value() = Num(6);

  auto config = record->CloneConfiguration();
  ASSERT_TRUE(config.has_value());
  (*config->mutable_value()->mutable_fields())["interval"] = Num(1);

  auto active = record->CloneActiveProperties();
  (*active.at("module_0.channel_0")->mutable_attributes()->mutable_fields())["x"] = Num(1);
  // Only the clone's value is cleared; the stored static property keeps "x".
  record->CloneStaticProperties().at("channel_status")->clear_value();

  auto again = record->CloneProperty("module_0.channel_0");
  EXPECT_TRUE(MessageDifferencer::Equals(*again, channel));
  EXPECT_EQ(record->ConfigurationValue().value()->fields().at("interval").number_value(), 1000);
  EXPECT_EQ(record->CloneProperty("channel_status")->value().string_value(), "x");
  // An unknown name gives an empty optional, not an error.
  EXPECT_FALSE(record->CloneProperty("module_0.channel_9").has_value());
}

// Complete means a configuration is present, at least one static property exists, and the active
// count matches the channels of the listed modules plus CSQ, counted in one byte.
TEST(DeviceRecordTest, IsCompleteCountsChannelsInOneByte) {
  std::vector<gateway::Property> props = {Prop("channel_status", Text("x"), 14),
                                          Prop("CSQ", Num(0))};
  for (int c = 0; c < 8; ++c)
    props.push_back(ChannelProp(fmt::format("module_0.channel_{}", c), "CH8_DI_M12"));
  for (int c = 0; c < 4; ++c)
    props.push_back(ChannelProp(fmt::format("module_1.channel_{}", c), "CH4_AI_INPUT"));
  const gateway::Config config = MakeConfig(DeviceConfig({"CH8_DI_M12", "CH4_AI_INPUT"}));

  // 8 + 4 channels + CSQ = 13 active, plus the one static channel_status.
  EXPECT_TRUE(MakeRecord(config, props)->IsComplete());  // 1 static, 13 active
  auto twelve = props;
  twelve.pop_back();
  EXPECT_FALSE(MakeRecord(config, twelve)->IsComplete());
  auto no_static = props;
  no_static.erase(no_static.begin());
  EXPECT_FALSE(MakeRecord(config, no_static)->IsComplete());
  EXPECT_FALSE(MakeRecord(std::nullopt, props)->IsComplete());

  // Unknown names and non-text entries count 0 channels.
  Struct odd = DeviceConfig({"CH8_DI_M12", "CH4_AI_INPUT", "NOPE"});
  *(*odd.mutable_fields())["modules"].mutable_list_value()->add_values() = Num(3);
  // "NOPE" and the number 3 add no channels, so 13 active still matches.
  EXPECT_TRUE(MakeRecord(MakeConfig(odd), props)->IsComplete());

  // 32 digital modules have 256 channels: with "CSQ" the byte holds 257 mod 256 = 1, so a thing
  // with "CSQ" alone counts as complete, as the device counts it.
  Struct many = DeviceConfig({});
  for (int m = 0; m < 32; ++m) {
    *(*many.mutable_fields())["modules"].mutable_list_value()->add_values() = Text("CH8_DO_M8");
  }
  EXPECT_TRUE(
      MakeRecord(MakeConfig(many), {Prop("channel_status", Text("x"), 14), Prop("CSQ", Num(0))})
          ->IsComplete());
}

TEST(DeviceRecordTest, EnableStateUpdateOncePerCycle) {
  auto record = MakeRecord(std::nullopt);
  // The first call returns true; further calls return false until ResetDoOnce starts a new cycle.
  EXPECT_TRUE(record->EnableStateUpdate());
  EXPECT_FALSE(record->EnableStateUpdate());
  EXPECT_FALSE(record->EnableStateUpdate());
  record->ResetDoOnce();
  EXPECT_TRUE(record->EnableStateUpdate());
  EXPECT_FALSE(record->EnableStateUpdate());
}

TEST(DeviceRecordTest, ModesAndConnection) {
  auto record = MakeRecord(std::nullopt);
  for (auto mode : {gateway::ComState::INITIALIZE, gateway::ComState::TERMINATED,
                    gateway::ComState::ERROR, gateway::ComState::READY}) {
    record->UpdateMode(mode);
    EXPECT_EQ(record->Mode(), mode);
  }
  EXPECT_FALSE(record->Connected());
  // Connect and Disconnect return no error and toggle Connected.
  EXPECT_FALSE(record->Connect());
  EXPECT_TRUE(record->Connected());
  EXPECT_FALSE(record->Disconnect());
  EXPECT_FALSE(record->Connected());
  EXPECT_TRUE(record->AutoReconnect());
  record->EnableAutoReconnect(false);
  EXPECT_TRUE(record->AutoReconnect());
}

TEST(DeviceRecordTest, FindDeleteAndWriteProperties) {
  auto record = MakeRecord(MakeConfig(DeviceConfig({"CH8_DI_M12"})),
                           {ChannelProp("module_0.channel_0", "CH8_DI_M12", Bool(false)),
                            Prop("configured_logic", Text("old"), 14)});

  // An unknown name in FindProperty gives ErrNotFound with "not found". WriteProperty and
  // DeleteProperty use their own messages, as shown below.
  EXPECT_EQ(record->FindProperty("nope").error(), agentkit::ErrNotFound);
  EXPECT_EQ(record->FindProperty("nope").error().Message(), "not found");
  EXPECT_TRUE(record->ContainsProperty("configured_logic"));
  EXPECT_FALSE(record->ContainsProperty("nope"));

  auto err = record->WriteProperty(BuildWrite(kThing, "module_0.channel_9", Bool(true)));
  EXPECT_EQ(err.Message(), "property module_0.channel_9 not found");

  StoredPropertyPtr before = *record->FindProperty("module_0.channel_0");
  // A write reaches both sets: an active channel and the static configured_logic.
  ASSERT_FALSE(record->WriteProperty(BuildWrite(kThing, "module_0.channel_0", Bool(true))));
  ASSERT_FALSE(record->WriteProperty(BuildWrite(kThing, "configured_logic", Text("new"))));
  EXPECT_TRUE(record->FindProperty("module_0.channel_0").value()->value().bool_value());
  EXPECT_TRUE(record->CloneProperty("module_0.channel_0")->value().bool_value());
  EXPECT_EQ(record->CloneProperty("configured_logic")->value().string_value(), "new");
  // A property handed out earlier is not changed behind its holder's back.
  EXPECT_FALSE(before->value().bool_value());
  // Attributes travel with the written value.
  EXPECT_EQ(record->FindProperty("module_0.channel_0")
                .value()
                ->attributes()
                .fields()
                .at("module")
                .string_value(),
            "CH8_DI_M12");

  // The first deletes succeed. A second delete of the same name gives ErrPropDoesNotExist, and at
  // the end both sets are empty.
  EXPECT_FALSE(record->DeleteProperty("module_0.channel_0"));
  EXPECT_FALSE(record->DeleteProperty("configured_logic"));
  EXPECT_EQ(record->DeleteProperty("configured_logic"), agentkit::ErrPropDoesNotExist);
  EXPECT_EQ(record->DeleteProperty("x").Message(), "property does not exist");
  EXPECT_TRUE(record->CloneActiveProperties().empty());
  EXPECT_TRUE(record->CloneStaticProperties().empty());
}

TEST(DeviceRecordTest, DeleteOfANameInBothSetsRemovesTheActiveOne) {
  // Only a gateway answering a creation with another name can put a static name into the active
  // set; the record then looks at (and deletes from) the active set first.
  auto service = std::make_shared<fakes::FakeService>();
  // Every property answer is renamed to channel_status with value "active", so the rebuild puts
  // that name into the active set while the static one stays.
  service->SetResponder([](const gateway::CommandRequest& req) {
    gateway::AgentCommand cmd = fakes::FakeService::PropertyAnswer(req);
    cmd.mutable_property()->mutable_id()->set_name("channel_status");
    *cmd.mutable_property()->mutable_value() = Text("active");
    return std::vector<gateway::AgentCommand>{cmd};
  });
  auto record = MakeRecord(MakeConfig(DeviceConfig({"CH8_DI_M12"})),
                           {Prop("channel_status", Text("static"), 14)}, service);
  ASSERT_FALSE(record->Rebuild());
  // Reads look at the active set first, so the active copy shows.
  EXPECT_EQ(record->CloneProperty("channel_status")->value().string_value(), "active");
  // The first delete removes the active copy and uncovers the static one; the second delete
  // removes that.
  EXPECT_FALSE(record->DeleteProperty("channel_status"));
  EXPECT_EQ(record->CloneProperty("channel_status")->value().string_value(), "static");
  EXPECT_FALSE(record->DeleteProperty("channel_status"));
  EXPECT_FALSE(record->ContainsProperty("channel_status"));
}

TEST(DeviceRecordTest, ModelAndBuildWrite) {
  DevicePtr model = TessilModel();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->ThingId(), 0u);
  EXPECT_EQ(model->Modules().error(), agentkit::ErrConfigNotFound);
  EXPECT_FALSE(model->IsComplete());
  // Even the blank model answers instead of crashing.
  EXPECT_EQ(model->Rebuild(), ErrModulesNotFound);
  // An empty payload parses as an empty protobuf State, so processing reaches the missing CSQ
  // property and fails there.
  EXPECT_EQ(model->ProcessStateMessage("").error().Message(), "property CSQ does not exist");

  // BuildWrite puts the thing id, the property name and the value into one gateway::Write.
  gateway::Write write = BuildWrite(9, "configured_logic", Text("x"));
  EXPECT_EQ(write.id().thingid(), 9u);
  EXPECT_EQ(write.id().name(), "configured_logic");
  EXPECT_EQ(write.value().string_value(), "x");
}

}  // namespace
}  // namespace device::testing
