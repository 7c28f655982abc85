/*
 * Tests two forms of the cache. InMemoryCache starts untyped: its first Save or InitCache settles
 * one key type and one item type, and every later call with other types fails with a message
 * naming both and stores nothing. NewCache(device::TessilModel()) returns a cache already set to
 * uint64 thing ids and the device record type. On top of that it keeps identifier-to-thing maps,
 * lookups through them and a registration set that threads mark and clear. Records come from
 * NewAsyncTessil over a FakeService; OtherRecord only supplies a second dynamic type.
 */
#include "agent/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/errors.h"
#include "device/device.h"
#include "device/thing_description.h"
#include "fakes/fake_service.h"

namespace agent {
namespace {

// A record type other than the registry's own, to show the item type check.
class OtherRecord : public device::Device {
 public:
  using R = agentkit::Error;
  // Every override returns a fixed value or error, which is enough to make the class concrete.
  agentkit::Result<std::optional<google::protobuf::Value>> AutoDelivery() const override {
    return std::optional<google::protobuf::Value>();
  }
  bool AutoReconnect() const override { return true; }
  std::optional<gateway::Config> CloneConfiguration() const override { return {}; }
  std::optional<gateway::Property> CloneProperty(std::string_view) const override { return {}; }
  agentkit::Result<std::shared_ptr<const google::protobuf::Struct>> ConfigurationValue()
      const override {
    return agentkit::ErrConfigNotFound;
  }
  R Connect() override { return {}; }
  bool ContainsProperty(std::string_view) const override { return false; }
  agentkit::Result<std::string> CreateConfigurationMessage() const override { return R::New("x"); }
  agentkit::Result<std::string> CreateFOTAMessage() const override { return std::string(); }
  agentkit::Result<std::string> CreateLogicImageMessage(
      std::string_view, const google::protobuf::Value*) const override {
    return R::New("x");
  }
  agentkit::Result<std::string> CreateWriteMessage(const gateway::Write&) const override {
    return R::New("x");
  }
  R DeleteProperty(std::string_view) override { return {}; }
  R Disconnect() override { return {}; }
  void EnableAutoReconnect(bool) override {}
  bool EnableStateUpdate() override { return false; }
  agentkit::Result<device::StoredPropertyPtr> FindProperty(std::string_view) const override {
    return agentkit::ErrNotFound;
  }
  agentkit::Result<google::protobuf::Value> Firmware() const override { return R::New("x"); }
  agentkit::Result<std::vector<google::protobuf::Value>> Identifiers() const override {
    return R::New("x");
  }
  bool IsComplete() const override { return false; }
  agentkit::Result<std::string> MainIdentifier() const override { return R::New("x"); }
  device::ComStatus Mode() const override { return gateway::ComState::READY; }
  agentkit::Result<device::ModuleList> Modules() const override { return R::New("x"); }
  agentkit::Result<std::vector<agentkit::PropertyDelta>> ProcessStateMessage(
      std::string_view) override {
    return R::New("x");
  }
  R Rebuild() override { return {}; }
  void ResetDoOnce() override {}
  agentkit::Result<bool> SaveConfiguration(gateway::Config) override { return false; }
  agentkit::Result<bool> SaveProperty(gateway::Property) override { return false; }
  uint64_t ThingId() const override { return 0; }
  agentkit::Result<bool> UpdateAttributes(google::protobuf::Struct) override { return false; }
  void UpdateMode(device::ComStatus) override {}
  R WriteProperty(const gateway::Write&) override { return {}; }
};

// Builds a real record whose ThingId is thing_id, of the type NewCache's cache accepts as items.
// value() assumes the creation succeeds.
device::DevicePtr NewRecord(uint64_t thing_id) {
  api::ID id;
  id.set_thingid(thing_id);
  return device::NewAsyncTessil(id, agentkit::Context::Background(),
                                std::make_shared<fakes::FakeService>())
      .value();
}

// The first Save sets uint64 keys and string items. An int32 key then fails on the key type, and a
// uint64 key with a double fails on the item type. Neither stores anything, so one item remains.
TEST(InMemoryCacheTest, FirstSaveFixesBothTypes) {
  InMemoryCache store;
  ASSERT_TRUE(store.Save(uint64_t{1}, std::string("one")).ok());
  agentkit::Error err = store.Save(int32_t{2}, std::string("two"));
  EXPECT_EQ(err.Message(), "Key type int32 is invalid; only type uint64 is allowed");
  err = store.Save(uint64_t{2}, 2.5);
  EXPECT_EQ(err.Message(), "Item type float64 is invalid; only type string is allowed");
  EXPECT_FALSE(store.Contains(uint64_t{2}));
  EXPECT_EQ(store.All().size(), 1u);
}

TEST(InMemoryCacheTest, InitCacheFixesTypesOnce) {
  InMemoryCache store;
  // InitCache uses its arguments only for their types: a string key and an int item. A second
  // InitCache is refused even with the same types.
  ASSERT_TRUE(store.InitCache(std::string("k"), 0).ok());
  EXPECT_EQ(store.InitCache(std::string("k"), 0), agentkit::ErrCacheAlreadyInitialized);
  EXPECT_EQ(store.Save(uint64_t{1}, 1).Message(),
            "Key type uint64 is invalid; only type string is allowed");
  EXPECT_TRUE(store.Save(std::string("a"), 1).ok());
}

TEST(InMemoryCacheTest, GetDeleteAllClean) {
  InMemoryCache store;
  // On a fresh cache, Get and Delete of a missing key report ErrNotFound.
  EXPECT_EQ(store.Get(uint64_t{9}).error(), agentkit::ErrNotFound);
  EXPECT_EQ(store.Delete(uint64_t{9}), agentkit::ErrNotFound);
  ASSERT_TRUE(store.Save(uint64_t{1}, 10).ok());
  ASSERT_TRUE(store.Save(uint64_t{1}, 11).ok());  // replaces
  ASSERT_TRUE(store.Save(uint64_t{2}, 20).ok());
  // Get returns std::any; the any_cast reads back 11, which shows the second save replaced the
  // first.
  EXPECT_EQ(std::any_cast<int>(store.Get(uint64_t{1}).value()), 11);
  EXPECT_EQ(store.All().size(), 2u);
  EXPECT_TRUE(store.Delete(uint64_t{1}).ok());
  EXPECT_FALSE(store.Contains(uint64_t{1}));
  EXPECT_TRUE(store.Clean().ok());
  EXPECT_TRUE(store.All().empty());
}

TEST(CacheTest, NewCacheIsInitialisedForThingIdsAndRecords) {
  CachePtr c = NewCache(device::TessilModel());
  // NewCache settles the types at creation, so InitCache is refused whatever it is passed.
  EXPECT_EQ(c->InitCache(uint64_t{0}, std::any(device::TessilModel())),
            agentkit::ErrCacheAlreadyInitialized);

  // A record under an int32 key is refused by its key type, and Contains finds nothing under
  // either key type.
  agentkit::Error err = c->Save(int32_t{5}, std::any(NewRecord(5)));
  EXPECT_EQ(err.Message(), "Key type int32 is invalid; only type uint64 is allowed");
  EXPECT_FALSE(c->Contains(uint64_t{5}));
  EXPECT_FALSE(c->Contains(int32_t{5}));

  // Both saves wrap a DevicePtr in std::any, yet the message names OtherRecord. The item check
  // therefore looks at the dynamic type of the record pointed to, and only the tessil record type
  // passes.
  device::DevicePtr other = std::make_shared<OtherRecord>();
  err = c->Save(uint64_t{5}, std::any(other));
  EXPECT_EQ(err.Message(),
            "Item type agent::(anonymous namespace)::OtherRecord is invalid; only type "
            "device::tessil is allowed");
  EXPECT_FALSE(c->Contains(uint64_t{5}));

  ASSERT_TRUE(c->Save(uint64_t{5}, std::any(NewRecord(5))).ok());
  // Get on this cache returns a typed DevicePtr rather than std::any.
  agentkit::Result<device::DevicePtr> got = c->Get(uint64_t{5});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value()->ThingId(), 5u);
}

TEST(CacheTest, FindFollowsIdentifierMaps) {
  CachePtr c = NewCache(device::TessilModel());
  EXPECT_EQ(c->Find("never").error(), agentkit::ErrNotFound);

  // No item: nothing is mapped, also for a new identifier.
  c->UpdateIdentifiers(7, "A1");
  EXPECT_EQ(c->Find("A1").error(), agentkit::ErrNotFound);

  ASSERT_TRUE(c->Save(uint64_t{7}, std::any(NewRecord(7))).ok());
  // Even with the item now present, the earlier mapping attempt left nothing behind.
  EXPECT_EQ(c->Find("A1").error(), agentkit::ErrNotFound);
  // With the item saved, the identifier is mapped.
  c->UpdateIdentifiers(7, "A1");
  ASSERT_TRUE(c->Find("A1").ok());
  EXPECT_EQ(c->Find("A1").value()->ThingId(), 7u);

  c->UpdateIdentifiers(7, "A1");  // same identifier: nothing changes
  EXPECT_TRUE(c->Find("A1").ok());

  // A new identifier for the thing replaces its old one: A1 is unmapped, and B2 leads to the same
  // record.
  c->UpdateIdentifiers(7, "B2");
  EXPECT_EQ(c->Find("A1").error(), agentkit::ErrNotFound);
  EXPECT_EQ(c->Find("B2").value()->ThingId(), 7u);

  // Delete leaves the maps behind; the lookup through them then fails.
  ASSERT_TRUE(c->Delete(uint64_t{7}).ok());
  // Find goes from identifier to thing id and then to the item; with the item gone, the second
  // step fails.
  EXPECT_EQ(c->Find("B2").error(), agentkit::ErrNotFound);
  EXPECT_EQ(c->Delete(uint64_t{7}), agentkit::ErrNotFound);
}

TEST(CacheTest, TakenOverIdentifierIsNotDroppedByItsFormerOwner) {
  CachePtr c = NewCache(device::TessilModel());
  ASSERT_TRUE(c->Save(uint64_t{1}, std::any(NewRecord(1))).ok());
  ASSERT_TRUE(c->Save(uint64_t{2}, std::any(NewRecord(2))).ok());
  c->UpdateIdentifiers(1, "X");
  c->UpdateIdentifiers(2, "X");  // thing 2 takes "X" over
  EXPECT_EQ(c->Find("X").value()->ThingId(), 2u);
  // Thing 1 moving on must not unmap thing 2's identifier.
  c->UpdateIdentifiers(1, "Y");
  // The old X entry stays because it now belongs to thing 2, while Y is mapped to thing 1.
  EXPECT_EQ(c->Find("X").value()->ThingId(), 2u);
  EXPECT_EQ(c->Find("Y").value()->ThingId(), 1u);
}

TEST(CacheTest, CleanKeepsMapsAndRemoveNeedsAnItem) {
  CachePtr c = NewCache(device::TessilModel());
  ASSERT_TRUE(c->Save(uint64_t{3}, std::any(NewRecord(3))).ok());
  c->UpdateIdentifiers(3, "C3");
  // Clean drops every item. C3 still maps to thing 3, as the later Find shows, but Find fails here
  // because no item exists.
  ASSERT_TRUE(c->Clean().ok());
  EXPECT_TRUE(c->All().empty());
  EXPECT_EQ(c->Find("C3").error(), agentkit::ErrNotFound);

  // Remove without an item: "not found", the maps untouched (a record saved
  // again under the thing is found through the old mapping).
  EXPECT_EQ(c->Remove(3, "C3"), agentkit::ErrNotFound);
  ASSERT_TRUE(c->Save(uint64_t{3}, std::any(NewRecord(3))).ok());
  EXPECT_TRUE(c->Find("C3").ok());

  // With an item present, Remove drops both the item and the C3 mapping.
  EXPECT_TRUE(c->Remove(3, "C3").ok());
  EXPECT_FALSE(c->Contains(uint64_t{3}));
  // The reverse entry went too: mapping the thing again starts afresh.
  ASSERT_TRUE(c->Save(uint64_t{3}, std::any(NewRecord(3))).ok());
  EXPECT_EQ(c->Find("C3").error(), agentkit::ErrNotFound);
}

TEST(CacheTest, RegistrationSetIsAtomicTestAndMark) {
  CachePtr c = NewCache(device::TessilModel());
  c->DeleteRegistration("nobody");  // harmless
  EXPECT_FALSE(c->IsRegistering("A"));

  // Many threads race to mark one identifier: exactly one wins.
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  // Eight threads call AddRegistration at once. Exactly one may get true, so the check and the
  // insert have to happen as one step.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (c->AddRegistration("A")) winners.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(c->IsRegistering("A"));
  c->DeleteRegistration("A");
  EXPECT_FALSE(c->IsRegistering("A"));
  // After DeleteRegistration, the identifier can be marked again.
  EXPECT_TRUE(c->AddRegistration("A"));
}

}  // namespace
}  // namespace agent
