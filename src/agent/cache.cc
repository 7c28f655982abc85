/*
 * Implements the device registry on four concurrent tables: items_ holds records keyed by thing
 * id, identifiers_ and reverse_ map main identifiers to thing ids and back, and registrations_
 * marks identifiers being registered. Find goes through identifiers_ and then items_.
 * UpdateIdentifiers and Remove change both identifier maps under remap_mu_ so that they stay
 * paired. items_ tags each item with RecordTypeOf, so checks compare the dynamic record type
 * behind a DevicePtr rather than the pointer type.
 */
#include "agent/cache.h"

#include <typeinfo>
#include <utility>

namespace agent {
namespace {

// Items are held as device::DevicePtr; what must be the same for every item
// is the record type behind the pointer, so the registry looks through it.
TypeTag RecordTypeOf(const std::any& item) {
  // A non-null DevicePtr is tagged with the dynamic type of its record. A null pointer or any
  // other item falls back to the std::any type.
  if (const auto* record = std::any_cast<device::DevicePtr>(&item)) {
    if (*record) {
      const device::Device& ref = **record;
      return TypeTag{typeid(ref), TypeName(typeid(ref))};
    }
  }
  return TypeTag{item.type(), TypeName(item.type())};
}

}  // namespace

CachePtr NewCache(const device::DevicePtr& model) { return std::make_shared<cache>(model); }

cache::cache(const device::DevicePtr& model) : items_(RecordTypeOf) {
  // Registers key 0 and the model record, which fixes the key and record types for every later
  // Save.
  items_.InitCache(uint64_t{0}, std::any(model));
}

bool cache::AddRegistration(const std::string& identifier) {
  return registrations_.Insert(identifier);
}

std::vector<device::DevicePtr> cache::All() const {
  std::vector<device::DevicePtr> out;
  // Items that do not hold a DevicePtr are skipped.
  for (const std::any& item : items_.All()) {
    if (const auto* record = std::any_cast<device::DevicePtr>(&item)) out.push_back(*record);
  }
  return out;
}

agentkit::Error cache::Clean() { return items_.Clean(); }

bool cache::Contains(const CacheKey& key) const { return items_.Contains(key); }

agentkit::Error cache::Delete(const CacheKey& key) { return items_.Delete(key); }

void cache::DeleteRegistration(const std::string& identifier) { registrations_.Erase(identifier); }

agentkit::Result<device::DevicePtr> cache::Find(const std::string& identifier) const {
  std::optional<uint64_t> thing_id = identifiers_.Load(identifier);
  if (!thing_id) return agentkit::ErrNotFound;
  return Get(*thing_id);
}

agentkit::Result<device::DevicePtr> cache::Get(const CacheKey& key) const {
  agentkit::Result<std::any> item = items_.Get(key);
  if (!item.ok()) return item.error();
  const auto* record = std::any_cast<device::DevicePtr>(&item.value());
  // A stored null pointer or an item of another type is reported as ErrNotFound, the same as a
  // missing key.
  if (record == nullptr || *record == nullptr) return agentkit::ErrNotFound;
  return *record;
}

agentkit::Error cache::InitCache(const CacheKey& key_model, const std::any& item_model) {
  return items_.InitCache(key_model, item_model);
}

bool cache::IsRegistering(const std::string& identifier) const {
  return registrations_.Contains(identifier);
}

agentkit::Error cache::Remove(uint64_t thing_id, const std::string& identifier) {
  std::lock_guard lock(remap_mu_);
  // Existence is checked first, so an unknown thing leaves both identifier maps untouched.
  if (!items_.Contains(thing_id)) return agentkit::ErrNotFound;
  identifiers_.Delete(identifier);
  reverse_.Delete(thing_id);
  return items_.Delete(thing_id);
}

agentkit::Error cache::Save(const CacheKey& key, std::any item) {
  return items_.Save(key, std::move(item));
}

void cache::UpdateIdentifiers(uint64_t thing_id, const std::string& identifier) {
  std::lock_guard lock(remap_mu_);
  if (!items_.Contains(thing_id)) return;
  // Example: thing 5 moving from "A" to "B" deletes "A" only while it still maps to 5, then stores
  // "B"→5 and 5→"B".
  std::optional<std::string> old = reverse_.Load(thing_id);
  if (old) {
    if (*old == identifier) return;
    // Drop the old identifier only while it still points at this thing: it
    // may have been taken over by another thing in the meantime.
    identifiers_.DeleteIfEqual(*old, thing_id);
  }
  identifiers_.Store(identifier, thing_id);
  reverse_.Store(thing_id, identifier);
}

}  // namespace agent
