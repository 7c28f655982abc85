// One record hammered from several threads: state processing, property saves, clones, message
// construction, flags and rebuilds that replace the active set. Meant to be run under
// ThreadSanitizer as well (-DTESSIL_SANITIZE=thread); without it, it still checks that every
// snapshot is consistent and that nothing is lost or fails spuriously.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/device.h"
#include "unit/device/record_fixtures.h"

namespace device::testing {
namespace {

using google::protobuf::Value;

std::string StatePayload(int i) {
  tessilv2::State state;
  state.set_csq(i % 32);
  auto* digital = state.add_module_state();
  digital->mutable_digital()->set_values(std::string(1, static_cast<char>(i & 0xff)));
  auto* analog = state.add_module_state();
  for (int c = 0; c < 4; ++c) analog->mutable_analog()->add_values(i * 10 + c);
  if (i % 3 == 0) analog->add_status(tessilv2::State::SHORT);
  return state.SerializeAsString();
}

TEST(DeviceConcurrencyTest, OneRecordFromManyThreads) {
  constexpr int kRounds = 150;
  auto service = std::make_shared<fakes::FakeService>();
  auto record = GeneratedRecord({"CH8_DI_M12", "CH4_AI_INPUT"}, service);
  ASSERT_EQ(record->CloneActiveProperties().size(), 13u);

  std::atomic<int> failures{0};
  auto fail = [&](const std::string& what) {
    if (failures.fetch_add(1) < 5) ADD_FAILURE() << what;
  };

  std::vector<std::thread> threads;
  // State messages: every one applies, whatever else happens to the record.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto deltas = record->ProcessStateMessage(StatePayload(i * 2 + t));
        if (!deltas.ok()) fail("state: " + deltas.error().Message());
      }
    });
  }
  // Property saves from the gateway: attribute changes of one channel, channel status.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto channel = record->CloneProperty("module_1.channel_0");
      if (!channel) {
        fail("module_1.channel_0 missing");
        continue;
      }
      (*channel->mutable_attributes()->mutable_fields())["deadband"] = Num(i % 2);
      if (!record->SaveProperty(*channel).ok()) fail("save");
      record->SaveProperty(Prop("channel_status", Object({{"All", Text("NORMAL")}}), 14));
      record->UpdateAttributes(Json(i % 2 ? R"({"a": 1})" : R"({"a": 2})"));
    }
  });
  // Readers: every clone is a consistent snapshot (module 0 changes type as a whole).
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto active = record->CloneActiveProperties();
      if (active.size() != 13u) fail("active set of " + std::to_string(active.size()));
      std::set<std::string> module0;
      for (const auto& [name, p] : active) {
        if (name.starts_with("module_0.")) {
          module0.insert(p->attributes().fields().at("module").string_value());
        }
      }
      if (module0.size() != 1u) fail("mixed module 0 in one snapshot");
      (void)record->CloneStaticProperties();
      (void)record->FindProperty("CSQ");
      (void)record->CloneConfiguration();
      (void)record->IsComplete();
      (void)record->MainIdentifier();
      (void)record->CreateConfigurationMessage();
      (void)record->CreateWriteMessage(BuildWrite(kThing, "module_1.channel_1", Num(i)));
      (void)record->CreateLogicImageMessage("erase_logic", nullptr);
    }
  });
  // Flags, modes, writes and static property churn.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      record->EnableStateUpdate();
      if (i % 7 == 0) record->ResetDoOnce();
      record->UpdateMode(i % 2 ? gateway::ComState::READY : gateway::ComState::INITIALIZE);
      (void)record->Mode();
      record->Connect();
      record->Disconnect();
      record->WriteProperty(BuildWrite(kThing, "configured_logic", Text(std::to_string(i))));
      record->DeleteProperty("configured_logic");
      record->SaveProperty(Prop("configured_logic", Text("x"), 14));
    }
  });
  // Re-registrations: module 0 swaps between DI and DO, each rebuild replaces 8 properties.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 3; ++i) {
      const char* module0 = i % 2 ? "CH8_DI_M12" : "CH8_DO_M12";
      record->SaveConfiguration(MakeConfig(DeviceConfig({module0, "CH4_AI_INPUT"})));
      if (auto err = record->Rebuild()) fail("rebuild: " + err.Message());
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  // The record is still whole: a last rebuild makes it match its configuration and a state
  // message applies.
  ASSERT_FALSE(record->Rebuild());
  service->Clear();
  ASSERT_FALSE(record->Rebuild());
  EXPECT_TRUE(service->SyncCalls().empty());
  EXPECT_TRUE(record->IsComplete());
  EXPECT_TRUE(record->ProcessStateMessage(StatePayload(1)).ok());
}

}  // namespace
}  // namespace device::testing
