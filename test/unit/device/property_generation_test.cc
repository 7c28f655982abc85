// Property generation: rebuild scenarios against a fake gateway service that records requests.

#include "device/property_generation.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <map>

#include "device/device.h"
#include "device/thing_description.h"
#include "unit/device/record_fixtures.h"

namespace device::testing {
namespace {

using google::protobuf::Struct;
using google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Requests = std::vector<std::pair<std::string, std::string>>;  // (type, name)

// Reduces each recorded synchronous call to (command type name, property name) in the order the
// service received them, so tests compare whole request sequences.
Requests Summary(const fakes::FakeService& service) {
  Requests out;
  for (const auto& call : service.SyncCalls()) {
    out.emplace_back(gateway::CommandRequest::CommandType_Name(call.request.type()),
                     call.request.id().name());
  }
  return out;
}

// Covers from up to to-1: Expect("CREATE_PROPERTY", "module_0.channel_", 0, 8) names channels 0 to
// 7.
Requests Expect(const char* type, const std::string& prefix, int from, int to) {
  Requests out;
  for (int c = from; c < to; ++c) out.emplace_back(type, fmt::format("{}{}", prefix, c));
  return out;
}

// Keeps the parts in order, which matters because ElementsAreArray compares positions.
Requests Concat(std::initializer_list<Requests> parts) {
  Requests out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// All records in a test share one fake service, so SyncCalls accumulates across Rebuild calls
// until Clear is called.
class RebuildTest : public ::testing::Test {
 protected:
  // Builds a record whose config lists `modules`, with two static properties, channel_status and
  // configured_logic, that generation leaves alone.
  std::shared_ptr<tessil> Record(std::initializer_list<std::string_view> modules) {
    return MakeRecord(MakeConfig(DeviceConfig(modules)),
                      {Prop("channel_status", Object({{"All", Text("NORMAL")}}), 14),
                       Prop("configured_logic", Text("logic"), 14)},
                      service_);
  }
  // The payload of the request for `name`.
  Struct Payload(const std::string& name) {
    // Returns the first CREATE_PROPERTY payload for `name`, parsed as a Struct. If none was sent,
    // the recorded failure plus the empty Struct make the caller's comparison fail as well.
    for (const auto& call : service_->SyncCalls()) {
      if (call.request.id().name() == name &&
          call.request.type() == gateway::CommandRequest::CREATE_PROPERTY) {
        Struct s;
        EXPECT_TRUE(s.ParseFromString(call.request.payload()));
        return s;
      }
    }
    ADD_FAILURE() << "no creation of " << name;
    return {};
  }
  // The saved result must dereference to true. ASSERT_TRUE only returns from this helper, so the
  // calling test goes on after a failure.
  void ChangeModules(tessil& record, std::initializer_list<std::string_view> modules) {
    ASSERT_TRUE(*record.SaveConfiguration(MakeConfig(DeviceConfig(modules))));
  }
  std::map<std::string, std::string> ActiveModules(const tessil& record) {
    std::map<std::string, std::string> out;
    for (const auto& [name, p] : record.CloneActiveProperties()) {
      // at() throws if an active property has no module attribute.
      out[name] = p->attributes().fields().at("module").string_value();
    }
    return out;
  }

  std::shared_ptr<fakes::FakeService> service_ = std::make_shared<fakes::FakeService>();
};

// Requests go module by module in channel order, then CSQ: 8 + 3 + 1 = 12 creations, each for
// thing kThing with a 60-second timeout.
TEST_F(RebuildTest, FirstBuildCreatesEveryChannelAndCSQ) {
  auto record = Record({"CH8_DI_M12", "CH3_AV_OUTPUT"});
  ASSERT_FALSE(record->Rebuild());

  EXPECT_THAT(Summary(*service_),
              ElementsAreArray(Concat({Expect("CREATE_PROPERTY", "module_0.channel_", 0, 8),
                                       Expect("CREATE_PROPERTY", "module_1.channel_", 0, 3),
                                       {{"CREATE_PROPERTY", "CSQ"}}})));
  for (const auto& call : service_->SyncCalls()) {
    EXPECT_EQ(call.request.id().thingid(), kThing);
    EXPECT_EQ(call.timeout, std::chrono::seconds(60));
  }
  EXPECT_TRUE(MessageDifferencer::Equals(
      Payload("module_0.channel_3"),
      Json(R"({"name": "module_0.channel_3", "type": "boolean", "title": "MOD 0 - DI M12 - CH 3",
               "readOnly": true, "module": "CH8_DI_M12", "channelType": "INPUT"})")))
      << ToJson(Payload("module_0.channel_3"));
  EXPECT_TRUE(MessageDifferencer::Equals(
      Payload("module_1.channel_2"),
      Json(R"({"name": "module_1.channel_2", "type": "int32", "title": "MOD 1 - AV OUTPUT - CH 2",
               "readOnly": false, "module": "CH3_AV_OUTPUT", "channelType": "ANCHOFF",
               "deadband": 0})")))
      << ToJson(Payload("module_1.channel_2"));
  EXPECT_TRUE(MessageDifferencer::Equals(
      Payload("CSQ"), Json(R"({"name": "CSQ", "type": "int32", "title": "Quality signal",
                              "readOnly": true, "module": "Gateway", "channelType": "INPUT"})")))
      << ToJson(Payload("CSQ"));

  // The active set is what the gateway answered; the static set is untouched.
  auto active = record->CloneActiveProperties();
  // 12 = 8 digital + 3 analog + CSQ. Data type 3 goes with int32 payloads and 10 with boolean
  // ones, as ChannelPropertiesOfEveryModuleType maps them.
  EXPECT_EQ(active.size(), 12u);
  EXPECT_EQ(active.at("module_1.channel_0")->type(), 3);
  EXPECT_EQ(active.at("module_0.channel_0")->type(), 10);
  // The two static properties from Record are kept apart from the generated ones.
  EXPECT_EQ(record->CloneStaticProperties().size(), 2u);
  EXPECT_TRUE(record->IsComplete());
}

// After one successful rebuild every channel is retained, so the second rebuild sends nothing.
TEST_F(RebuildTest, UnchangedThingSendsNoRequest) {
  auto record = Record({"CH8_DI_M12", "CH3_AV_OUTPUT"});
  ASSERT_FALSE(record->Rebuild());
  service_->Clear();
  ASSERT_FALSE(record->Rebuild());
  EXPECT_THAT(service_->SyncCalls(), IsEmpty());
  EXPECT_EQ(record->CloneActiveProperties().size(), 12u);
}

// Retention depends on the data type and module attribute (see RetainPropertyTest), so a changed
// channelType and maximum are neither deleted nor overwritten.
TEST_F(RebuildTest, UserChangesSurviveARebuild) {
  auto record = Record({"CH3_AI_INPUT"});
  ASSERT_FALSE(record->Rebuild());
  gateway::Property changed = *record->CloneProperty("module_0.channel_1");
  (*changed.mutable_attributes()->mutable_fields())["channelType"] = Text("AN_4_20mA");
  *changed.mutable_maximum() = Num(20);
  record->SaveProperty(changed);
  service_->Clear();
  ASSERT_FALSE(record->Rebuild());
  EXPECT_THAT(service_->SyncCalls(), IsEmpty());
  EXPECT_TRUE(MessageDifferencer::Equals(*record->CloneProperty("module_0.channel_1"), changed));
}

// Module 0 changes from CH8_DI_M12 to CH8_DO_M12, so its eight channels fail the module check. All
// deletions come before all creations, and module_1 and CSQ get no request.
TEST_F(RebuildTest, ReplacedModuleIsDeletedAndRecreated) {
  auto record = Record({"CH8_DI_M12", "CH3_AV_OUTPUT"});
  ASSERT_FALSE(record->Rebuild());
  // FindProperty hands back the record's own object; keeping it shows whether the rebuild replaced
  // it.
  auto csq_before = record->FindProperty("CSQ").value();
  auto analog_before = record->FindProperty("module_1.channel_0").value();
  service_->Clear();

  ChangeModules(*record, {"CH8_DO_M12", "CH3_AV_OUTPUT"});
  ASSERT_FALSE(record->Rebuild());
  EXPECT_THAT(Summary(*service_),
              ElementsAreArray(Concat({Expect("DELETE_PROPERTY", "module_0.channel_", 0, 8),
                                       Expect("CREATE_PROPERTY", "module_0.channel_", 0, 8)})));
  for (const auto& call : service_->SyncCalls()) {
    if (call.request.type() == gateway::CommandRequest::DELETE_PROPERTY) {
      // Deletions carry no payload but the same 60-second timeout as creations.
      EXPECT_TRUE(call.request.payload().empty());
      EXPECT_EQ(call.timeout, std::chrono::seconds(60));
    }
  }
  const Struct payload = Payload("module_0.channel_5");
  EXPECT_EQ(payload.fields().at("channelType").string_value(), "OUTPUT");
  EXPECT_FALSE(payload.fields().at("readOnly").bool_value());
  EXPECT_EQ(payload.fields().at("title").string_value(), "MOD 0 - DO M12 - CH 5");
  EXPECT_EQ(ActiveModules(*record).at("module_0.channel_7"), "CH8_DO_M12");
  // Untouched properties are the very same objects.
  EXPECT_EQ(record->FindProperty("CSQ").value(), csq_before);
  // The analog channel is compared by content, while CSQ above is compared as the same pointer.
  EXPECT_TRUE(MessageDifferencer::Equals(*record->FindProperty("module_1.channel_0").value(),
                                         *analog_before));
}

// CSQ is removed first, so the rebuild must recreate it even though the modules only shrink.
// Module_1's four channels go, leaving 8 + 1 = 9.
TEST_F(RebuildTest, ShortenedModuleListDeletesTheRest) {
  auto record = Record({"CH8_DI_M12", "CH4_AI_INPUT"});
  ASSERT_FALSE(record->Rebuild());
  ASSERT_FALSE(record->DeleteProperty("CSQ"));
  service_->Clear();

  ChangeModules(*record, {"CH8_DI_M12"});
  ASSERT_FALSE(record->Rebuild());
  EXPECT_THAT(Summary(*service_),
              ElementsAreArray(Concat({Expect("DELETE_PROPERTY", "module_1.channel_", 0, 4),
                                       {{"CREATE_PROPERTY", "CSQ"}}})));
  EXPECT_EQ(record->CloneActiveProperties().size(), 9u);
  EXPECT_FALSE(record->ContainsProperty("module_1.channel_0"));
}

// Four stale entries are set up: a digital channel with data type 3, one with no attributes, one
// whose module attribute is a number, and a channel at position 9 where no module exists. The
// first three are deleted and recreated, the last only deleted.
TEST_F(RebuildTest, WrongDataTypeOrModuleAttributeIsRecreated) {
  auto record = Record({"CH8_DI_M12"});
  ASSERT_FALSE(record->Rebuild());
  // Put mismatching channels in place, as a gateway could have them.
  gateway::Property int_channel = *record->CloneProperty("module_0.channel_3");
  int_channel.set_type(3);
  record->SaveProperty(int_channel);
  gateway::Property no_attributes = *record->CloneProperty("module_0.channel_4");
  no_attributes.clear_attributes();
  record->SaveProperty(no_attributes);
  gateway::Property number_module = *record->CloneProperty("module_0.channel_5");
  (*number_module.mutable_attributes()->mutable_fields())["module"] = Num(1);
  record->SaveProperty(number_module);
  record->SaveProperty(Prop("module_9.channel_0", Num(1)));  // no module of that position
  service_->Clear();

  ASSERT_FALSE(record->Rebuild());
  // All deletions precede all creations, each group here in name order.
  EXPECT_THAT(Summary(*service_), ElementsAre(std::pair{"DELETE_PROPERTY", "module_0.channel_3"},
                                              std::pair{"DELETE_PROPERTY", "module_0.channel_4"},
                                              std::pair{"DELETE_PROPERTY", "module_0.channel_5"},
                                              std::pair{"DELETE_PROPERTY", "module_9.channel_0"},
                                              std::pair{"CREATE_PROPERTY", "module_0.channel_3"},
                                              std::pair{"CREATE_PROPERTY", "module_0.channel_4"},
                                              std::pair{"CREATE_PROPERTY", "module_0.channel_5"}));
  // The recreated channel_3 has the digital data type 10 again, sent as "boolean".
  EXPECT_EQ(record->CloneProperty("module_0.channel_3")->type(), 10);
  EXPECT_EQ(Payload("module_0.channel_3").fields().at("type").string_value(), "boolean");
}

// RetainProperty(property, 10, "CH8_DI_M12") keeps a property only if its data type is 10 and its
// module attribute is the text CH8_DI_M12. A different module of the same kind, CH8_DI_M8, is not
// kept.
TEST(RetainPropertyTest, Table) {
  struct Case {
    const char* name;
    gateway::Property property;
    bool retained;
  };
  gateway::Property text_module = ChannelProp("module_0.channel_0", "CH8_DI_M12");
  gateway::Property other_module = ChannelProp("module_0.channel_0", "CH8_DI_M8");
  gateway::Property other_type = text_module;
  other_type.set_type(3);
  gateway::Property no_module = text_module;
  no_module.mutable_attributes()->mutable_fields()->erase("module");
  gateway::Property no_attributes = text_module;
  no_attributes.clear_attributes();
  const Case cases[] = {
      {"matching", text_module, true},         {"other module type", other_module, false},
      {"other data type", other_type, false},  {"no module attribute", no_module, false},
      {"no attributes", no_attributes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RetainProperty(c.property, 10, "CH8_DI_M12"), c.retained);
  }
}

TEST_F(RebuildTest, InvalidModuleEndsBeforeAnyRequest) {
  // In the first list the valid module_0 still produces no request, because the whole list is
  // checked before any call.
  for (auto modules : {std::initializer_list<std::string_view>{"CH8_DI_M12", "15"},
                       std::initializer_list<std::string_view>{"UNKNOWN_TESSIL"}}) {
    auto record = Record(modules);
    EXPECT_EQ(record->Rebuild(), ErrInvalidModuleType);
  }
  // A non-text module entry counts as the empty name: invalid as well.
  Struct config = DeviceConfig({});
  *(*config.mutable_fields())["modules"].mutable_list_value()->add_values() = Num(1);
  auto record = MakeRecord(MakeConfig(config), {}, service_);
  EXPECT_EQ(record->Rebuild().Message(), "invalid module type");
  // service_ is never cleared in this test, so this covers all three records.
  EXPECT_THAT(service_->SyncCalls(), IsEmpty());
}

TEST_F(RebuildTest, UnreadableModuleListIsModuleTypesNotFound) {
  // No config, a config without "modules", and an empty module list all give ErrModulesNotFound. A
  // second Rebuild reports it again.
  for (auto record : {MakeRecord(std::nullopt, {}, service_),
                      MakeRecord(MakeConfig(Json(R"({"interval": 1})")), {}, service_),
                      MakeRecord(MakeConfig(DeviceConfig({})), {}, service_)}) {
    EXPECT_EQ(record->Rebuild(), ErrModulesNotFound);
    EXPECT_EQ(record->Rebuild().Message(), "module types not found");
  }
  EXPECT_THAT(service_->SyncCalls(), IsEmpty());
}

// Each case builds four analog channels with a gateway-like responder, switches to eight digital
// channels, and then installs the failing responder. Whatever the gateway answered before the
// failure, the active set must match the snapshot.
TEST_F(RebuildTest, FailuresLeaveTheActiveSetAsItWas) {
  struct Case {
    const char* name;
    fakes::FakeService::Responder responder;
    std::string error;
  };
  auto boom = agentkit::Error::New("boom");
  // Unless a deletion is refused, the failure surfaces at the first creation, module_0.channel_0.
  // Deletions answered with zero commands, two commands or a non-property command do not stop the
  // rebuild.
  const Case cases[] = {
      {"two-command answer",
       [](const gateway::CommandRequest& req) -> fakes::FakeService::SyncAnswer {
         auto cmd = fakes::FakeService::PropertyAnswer(req);
         return std::vector<gateway::AgentCommand>{cmd, cmd};
       },
       "error creating property module_0.channel_0: expected 1 command but got 2"},
      {"empty answer",
       [](const gateway::CommandRequest& req) -> fakes::FakeService::SyncAnswer {
         // Both branches answer with no command: deletions accept that, creations do not.
         if (req.type() == gateway::CommandRequest::DELETE_PROPERTY) {
           return std::vector<gateway::AgentCommand>{};
         }
         return std::vector<gateway::AgentCommand>{};
       },
       "error creating property module_0.channel_0: expected 1 command but got 0"},
      {"creation refused",
       [boom](const gateway::CommandRequest& req) -> fakes::FakeService::SyncAnswer {
         if (req.type() == gateway::CommandRequest::CREATE_PROPERTY) return boom;
         return std::vector<gateway::AgentCommand>{};
       },
       "error creating property module_0.channel_0: boom"},
      {"deletion refused",
       [boom](const gateway::CommandRequest& req) -> fakes::FakeService::SyncAnswer {
         if (req.type() == gateway::CommandRequest::DELETE_PROPERTY) return boom;
         return std::vector<gateway::AgentCommand>{};
       },
       "error removing property module_0.channel_0: boom"},
      {"answer is not a property",
       [](const gateway::CommandRequest&) -> fakes::FakeService::SyncAnswer {
         gateway::AgentCommand cmd;
         cmd.mutable_thing()->mutable_id()->set_thingid(kThing);
         return std::vector<gateway::AgentCommand>{cmd};
       },
       "error creating property module_0.channel_0: expected a property but got another command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->SetResponder(fakes::FakeService::GatewayLikeResponder());
    auto record = Record({"CH4_AI_INPUT"});
    ASSERT_FALSE(record->Rebuild());
    const auto before = record->CloneActiveProperties();
    ChangeModules(*record, {"CH8_DI_M12"});
    service_->SetResponder(c.responder);

    agentkit::Error err = record->Rebuild();
    EXPECT_EQ(err.Message(), c.error);
    const auto after = record->CloneActiveProperties();
    // Equal sizes plus every old name found by at() means the key sets match exactly.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, property] : before) {
      EXPECT_TRUE(MessageDifferencer::Equals(*after.at(name), *property)) << name;
    }
  }
}

// Only the CSQ creation is refused, after the channel creations succeeded. The active set stays as
// empty as it was before this first rebuild.
TEST_F(RebuildTest, CSQCreationErrorsNameCSQ) {
  auto record = Record({"CH8_DI_M12"});
  service_->SetResponder([](const gateway::CommandRequest& req) -> fakes::FakeService::SyncAnswer {
    if (req.id().name() == "CSQ") return agentkit::Error::New("refused");
    return std::vector<gateway::AgentCommand>{fakes::FakeService::PropertyAnswer(req)};
  });
  EXPECT_EQ(record->Rebuild().Message(), "error creating property CSQ: refused");
  EXPECT_TRUE(record->CloneActiveProperties().empty());
}

// The gateway answers channel_2's creation with another name, and the record keys the property by
// the answered name, not the requested one.
TEST_F(RebuildTest, WorkingSetUsesTheNameTheGatewayAnswered) {
  auto record = Record({"CH3_AI_INPUT"});
  service_->SetResponder([](const gateway::CommandRequest& req) -> fakes::FakeService::SyncAnswer {
    auto cmd = fakes::FakeService::PropertyAnswer(req);
    if (req.id().name() == "module_0.channel_2") {
      cmd.mutable_property()->mutable_id()->set_name("module_0.channel_X");
    }
    return std::vector<gateway::AgentCommand>{cmd};
  });
  ASSERT_FALSE(record->Rebuild());
  EXPECT_TRUE(record->ContainsProperty("module_0.channel_X"));
  EXPECT_FALSE(record->ContainsProperty("module_0.channel_2"));
}

// With an empty existing set every channel gets a definition. The leading CH8_DI_M12 adds 8 to
// each count, and the last definition belongs to module_1's last channel.
TEST(RebuildHelpersTest, ChannelPropertiesOfEveryModuleType) {
  struct Case {
    const char* module;
    int channels;
    int data_type;
    bool read_only;
    const char* channel_type;
  };
  const Case cases[] = {
      {"CH8_DI_M12", 8, 10, true, "INPUT"},       {"CH8_DI_M8", 8, 10, true, "INPUT"},
      {"CH8_DO_M12", 8, 10, false, "OUTPUT"},     {"CH8_DO_M8", 8, 10, false, "OUTPUT"},
      {"CH8_DUP_M12", 8, 10, false, "UNIVERSAL"}, {"CH8_DUP_M8", 8, 10, false, "UNIVERSAL"},
      {"CH3_AI_INPUT", 3, 3, true, "ANCHOFF"},    {"CH3_AV_INPUT", 3, 3, true, "ANCHOFF"},
      {"CH4_AI_INPUT", 4, 3, true, "ANCHOFF"},    {"CH4_AV_INPUT", 4, 3, true, "ANCHOFF"},
      {"CH3_AI_OUTPUT", 3, 3, false, "ANCHOFF"},  {"CH3_AV_OUTPUT", 3, 3, false, "ANCHOFF"},
      {"CH4_AI_OUTPUT", 4, 3, false, "ANCHOFF"},  {"CH4_AV_OUTPUT", 4, 3, false, "ANCHOFF"},
  };
  const EncoderPtr enc = NewEncoder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    auto expected = RebuildProperties(kThing, Modules({"CH8_DI_M12", c.module}), {}, *enc);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(expected->Names.size(), 8u + c.channels);
    EXPECT_EQ(expected->Definitions.size(), 8u + c.channels);
    const Struct& last = expected->Definitions.back().second;
    EXPECT_EQ(expected->Definitions.back().first,
              fmt::format("module_1.channel_{}", c.channels - 1));
    // Data type 10 is sent as "boolean" and any other as "int32", and only data type 3 carries
    // deadband.
    EXPECT_EQ(last.fields().at("type").string_value(), c.data_type == 10 ? "boolean" : "int32");
    EXPECT_EQ(last.fields().at("readOnly").bool_value(), c.read_only);
    EXPECT_EQ(last.fields().at("channelType").string_value(), c.channel_type);
    EXPECT_EQ(last.fields().at("module").string_value(), c.module);
    EXPECT_EQ(last.fields().contains("deadband"), c.data_type == 3);
  }
  // CSQ needs only a thing id and does not depend on the module list.
  gateway::Property csq = RebuildCSQ(7);
  EXPECT_EQ(csq.id().thingid(), 7u);
  EXPECT_EQ(csq.id().name(), "CSQ");
  EXPECT_EQ(csq.type(), 3);
}

}  // namespace
}  // namespace device::testing
