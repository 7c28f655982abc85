#pragma once

// The device registry: the agent's in-memory table of the devices it serves
// during one gateway connection.
//
// It answers "which record belongs to this thing identifier" (the gateway's
// key) and "which record belongs to this main identifier" (the device's key,
// the only one MQTT topics carry), and it remembers which main identifiers
// are in the middle of a new-device registration so that a device that
// registers twice in quick succession is created once.
//
// Every table is a concurrent map; no lock spans two of them, so an operation
// that touches several (Find, UpdateIdentifiers, Remove) is not atomic as a
// whole: a Find racing an UpdateIdentifiers of the same device sees the old or
// the new mapping. The registry never calls out and never takes a record's
// lock.

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/concurrent_map.h"
#include "agent/in_memory_cache.h"
#include "agentkit/errors.h"
#include "agentkit/result.h"
#include "device/device.h"

namespace agent {

class Cache {
 public:
  virtual ~Cache() = default;

  // Marks `identifier` as registering. True when it was not marked before:
  // the test and the mark are one atomic step.
  virtual bool AddRegistration(const std::string& identifier) = 0;
  // Every stored record, in no particular order.
  virtual std::vector<device::DevicePtr> All() const = 0;
  // Removes every record; the identifier maps and the registration set stay.
  virtual agentkit::Error Clean() = 0;
  virtual bool Contains(const CacheKey& key) const = 0;
  // Removes the record of `key`; ErrNotFound when there is none. The
  // identifier maps keep their entries: a later Find through them fails.
  virtual agentkit::Error Delete(const CacheKey& key) = 0;
  // Unmarks `identifier`; harmless when it is not marked.
  virtual void DeleteRegistration(const std::string& identifier) = 0;
  // The record of a main identifier; ErrNotFound when either lookup misses.
  virtual agentkit::Result<device::DevicePtr> Find(const std::string& identifier) const = 0;
  // The record of a thing identifier; ErrNotFound when there is none.
  virtual agentkit::Result<device::DevicePtr> Get(const CacheKey& key) const = 0;
  // ErrCacheAlreadyInitialized on a registry made by NewCache.
  virtual agentkit::Error InitCache(const CacheKey& key_model, const std::any& item_model) = 0;
  virtual bool IsRegistering(const std::string& identifier) const = 0;
  // Removes the record and both identifier entries; ErrNotFound (and no
  // change) when the thing has no record.
  virtual agentkit::Error Remove(uint64_t thing_id, const std::string& identifier) = 0;
  // Stores `item` (a device::DevicePtr) under `key` (a thing identifier),
  // with the type checks of InMemoryCache.
  virtual agentkit::Error Save(const CacheKey& key, std::any item) = 0;
  // Maps `identifier` to the thing, replacing the thing's previous main
  // identifier. Nothing happens when the thing has no record or already has
  // this identifier. An identifier used by another thing is taken over
  // without a check; callers check first.
  virtual void UpdateIdentifiers(uint64_t thing_id, const std::string& identifier) = 0;
};
using CachePtr = std::shared_ptr<Cache>;

// A new, empty registry: keys are thing identifiers (uint64), items are
// records of the type of `model` (TessilModel()).
CachePtr NewCache(const device::DevicePtr& model);

class cache final : public Cache {
 public:
  explicit cache(const device::DevicePtr& model);

  bool AddRegistration(const std::string& identifier) override;
  std::vector<device::DevicePtr> All() const override;
  agentkit::Error Clean() override;
  bool Contains(const CacheKey& key) const override;
  agentkit::Error Delete(const CacheKey& key) override;
  void DeleteRegistration(const std::string& identifier) override;
  agentkit::Result<device::DevicePtr> Find(const std::string& identifier) const override;
  agentkit::Result<device::DevicePtr> Get(const CacheKey& key) const override;
  agentkit::Error InitCache(const CacheKey& key_model, const std::any& item_model) override;
  bool IsRegistering(const std::string& identifier) const override;
  agentkit::Error Remove(uint64_t thing_id, const std::string& identifier) override;
  agentkit::Error Save(const CacheKey& key, std::any item) override;
  void UpdateIdentifiers(uint64_t thing_id, const std::string& identifier) override;

 private:
  InMemoryCache items_;
  ConcurrentMap<std::string, uint64_t> identifiers_;
  ConcurrentMap<uint64_t, std::string> reverse_;
  ConcurrentSet<std::string> registrations_;
  // Serialises UpdateIdentifiers and Remove so that `identifiers_` and
  // `reverse_` stay in step; lookups never take it.
  std::mutex remap_mu_;
};

}  // namespace agent
