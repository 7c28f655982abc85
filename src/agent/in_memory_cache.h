#pragma once

// InMemoryCache: a generic key/item store whose keys all have one type and
// whose items all have one type, both fixed by InitCache or by the first Save.
//
// Keys are scalars or texts (CacheKey). Items are held as std::any; how an
// item's type is told is pluggable, so that a store of records held through a
// base-class pointer can insist on one concrete record type. A store may be
// used by any number of threads at once; the type checks and the item table
// are each safe on their own.

#include <any>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <variant>
#include <vector>

#include "agent/concurrent_map.h"
#include "agentkit/errors.h"
#include "agentkit/result.h"

namespace agent {

// The key kinds a store accepts; a store fixes one of them.
using CacheKey = std::variant<bool, int32_t, int64_t, uint32_t, uint64_t, std::string>;

// A type's identity together with its printable name.
struct TypeTag {
  std::type_index id = typeid(void);
  std::string name;

  friend bool operator==(const TypeTag& a, const TypeTag& b) { return a.id == b.id; }
};

// The printable name of a type: the short names for the scalar kinds
// ("uint64", "int32", "string", ...), the demangled C++ name otherwise.
std::string TypeName(const std::type_info& type);

// The type tag of a key (by the alternative it holds).
TypeTag KeyTypeOf(const CacheKey& key);

class InMemoryCache {
 public:
  // Tells the type of an item. The default is the type stored in the any.
  using ItemTypeFn = std::function<TypeTag(const std::any&)>;

  explicit InMemoryCache(ItemTypeFn item_type = nullptr);
  InMemoryCache(const InMemoryCache&) = delete;
  InMemoryCache& operator=(const InMemoryCache&) = delete;

  // Fixes the key and item types from the two models. Fails with
  // ErrCacheAlreadyInitialized when both are fixed already.
  agentkit::Error InitCache(const CacheKey& key_model, const std::any& item_model);

  // Stores `item` under `key`, replacing any item there. Fails with
  // "Key type %T is invalid; only type %s is allowed" or
  // "Item type %T is invalid; only type %s is allowed"; a key type adopted by
  // this call stays adopted when the item is refused.
  agentkit::Error Save(const CacheKey& key, std::any item);

  bool Contains(const CacheKey& key) const;
  // The item under `key`; ErrNotFound when there is none.
  agentkit::Result<std::any> Get(const CacheKey& key) const;
  // Removes the item under `key`; ErrNotFound when there is none.
  agentkit::Error Delete(const CacheKey& key);
  // Every item, in no particular order.
  std::vector<std::any> All() const;
  // Removes every item; always succeeds.
  agentkit::Error Clean();

 private:
  ItemTypeFn item_type_;

  std::mutex types_mu_;  // guards the two type fields only
  std::optional<TypeTag> keys_type_;
  std::optional<TypeTag> items_type_;

  ConcurrentMap<CacheKey, std::any> items_map_;
};

}  // namespace agent
