/*
 * Implements a key/item store that fixes one key type and one item type. TypeName and KeyTypeOf
 * turn C++ types into comparable tags. InitCache, or the first Save, fixes the two tags under
 * types_mu_, and each later Save checks its own tags against them before storing. Reads,
 * deletions, listing and Clean go straight to the concurrent item table without the type lock.
 */
#include "agent/in_memory_cache.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace agent {

std::string TypeName(const std::type_info& type) {
  // The scalar kinds print as their short, width-carrying names; a mangled
  // "unsigned long" says nothing about the key's width to an operator.
  if (type == typeid(bool)) return "bool";
  if (type == typeid(int8_t)) return "int8";
  if (type == typeid(int16_t)) return "int16";
  if (type == typeid(int32_t)) return "int32";
  if (type == typeid(int64_t)) return "int64";
  if (type == typeid(uint8_t)) return "uint8";
  if (type == typeid(uint16_t)) return "uint16";
  if (type == typeid(uint32_t)) return "uint32";
  if (type == typeid(uint64_t)) return "uint64";
  if (type == typeid(float)) return "float32";
  if (type == typeid(double)) return "float64";
  if (type == typeid(std::string)) return "string";
  // __cxa_demangle returns a malloc'd buffer, so std::free releases it through the unique_ptr. A
  // non-zero status or a null result falls back to the raw name from type_info.
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  if (status == 0 && demangled) return demangled.get();
  return type.name();
}

TypeTag KeyTypeOf(const CacheKey& key) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Tags the alternative the variant holds. For example, a key holding uint64_t 42 gives the
        // id typeid(uint64_t) and the name "uint64".
        return TypeTag{typeid(T), TypeName(typeid(T))};
      },
      key);
}

InMemoryCache::InMemoryCache(ItemTypeFn item_type) : item_type_(std::move(item_type)) {
  if (!item_type_) {
    // By default the item type is the dynamic type held in the any, so a shared_ptr to a derived
    // class and a shared_ptr to its base give different tags.
    item_type_ = [](const std::any& item) { return TypeTag{item.type(), TypeName(item.type())}; };
  }
}

agentkit::Error InMemoryCache::InitCache(const CacheKey& key_model, const std::any& item_model) {
  // Both tags are computed before taking the lock, so the item-type callback never runs under
  // types_mu_.
  TypeTag key_type = KeyTypeOf(key_model);
  TypeTag item_type = item_type_(item_model);
  std::lock_guard lock(types_mu_);
  // Fails only when both types are already fixed; otherwise both are overwritten with the models'
  // tags.
  if (keys_type_ && items_type_) return agentkit::ErrCacheAlreadyInitialized;
  keys_type_ = std::move(key_type);
  items_type_ = std::move(item_type);
  return {};
}

agentkit::Error InMemoryCache::Save(const CacheKey& key, std::any item) {
  TypeTag key_type = KeyTypeOf(key);
  TypeTag item_type = item_type_(item);
  {
    std::lock_guard lock(types_mu_);
    // Example: the first Save with a uint64 key fixes "uint64". A later Save with an int32 key
    // fails with "Key type int32 is invalid; only type uint64 is allowed".
    if (!keys_type_) {
      keys_type_ = key_type;
    } else if (!(*keys_type_ == key_type)) {
      return agentkit::Errorf("Key type {} is invalid; only type {} is allowed", key_type.name,
                              keys_type_->name);
    }
    if (!items_type_) {
      items_type_ = item_type;
    } else if (!(*items_type_ == item_type)) {
      return agentkit::Errorf("Item type {} is invalid; only type {} is allowed", item_type.name,
                              items_type_->name);
    }
  }
  // The item table has its own locking; the store runs after types_mu_ is released.
  items_map_.Store(key, std::move(item));
  return {};
}

bool InMemoryCache::Contains(const CacheKey& key) const { return items_map_.Contains(key); }

agentkit::Result<std::any> InMemoryCache::Get(const CacheKey& key) const {
  std::optional<std::any> item = items_map_.Load(key);
  if (!item) return agentkit::ErrNotFound;
  return std::move(*item);
}

agentkit::Error InMemoryCache::Delete(const CacheKey& key) {
  // The table reports a missing key as false, which becomes ErrNotFound.
  if (!items_map_.Delete(key)) return agentkit::ErrNotFound;
  return {};
}

std::vector<std::any> InMemoryCache::All() const { return items_map_.Values(); }

agentkit::Error InMemoryCache::Clean() {
  // Clears only the items; the fixed key and item types remain, so later Saves must still match
  // them.
  items_map_.Clear();
  return {};
}

}  // namespace agent
