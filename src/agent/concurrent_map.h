#pragma once

// ConcurrentMap / ConcurrentSet: hash tables that any thread may read and
// write at any time without an outside lock.
//
// The table is split into shards, each with its own reader/writer lock, so
// that lookups of different keys rarely meet and a lookup never waits for a
// writer of another shard. Every operation locks exactly one shard and never
// calls out while holding it (values are copied out), so no lock order can
// form between maps. Operations on one key are atomic; nothing spans several
// keys or several maps.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace agent {

namespace internal {
inline constexpr size_t kShards = 32;
}  // namespace internal

template <typename K, typename V, typename Hash = std::hash<K>>
class ConcurrentMap {
 public:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // A copy of the value under `key`, if any.
  std::optional<V> Load(const K& key) const {
    const Shard& s = ShardOf(key);
    std::shared_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    return it->second;
  }

  bool Contains(const K& key) const {
    const Shard& s = ShardOf(key);
    std::shared_lock lock(s.mu);
    return s.items.count(key) != 0;
  }

  // Stores `value` under `key`, replacing any value there.
  void Store(const K& key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    s.items.insert_or_assign(key, std::move(value));
  }

  // Stores `value` only when `key` is absent. True when it was stored.
  bool StoreIfAbsent(const K& key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    return s.items.try_emplace(key, std::move(value)).second;
  }

  // Removes `key`; true when it was there.
  bool Delete(const K& key) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    return s.items.erase(key) != 0;
  }

  // Removes `key` only while it still maps to `expected`; true when removed.
  bool DeleteIfEqual(const K& key, const V& expected) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end() || !(it->second == expected)) return false;
    s.items.erase(it);
    return true;
  }

  // Copies of every value, shard by shard (not one consistent snapshot).
  std::vector<V> Values() const {
    std::vector<V> out;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [key, value] : s.items) out.push_back(value);
    }
    return out;
  }

  void Clear() {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      s.items.clear();
    }
  }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.items.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> items;
  };

  Shard& ShardOf(const K& key) { return shards_[Hash{}(key) % internal::kShards]; }
  const Shard& ShardOf(const K& key) const { return shards_[Hash{}(key) % internal::kShards]; }

  std::array<Shard, internal::kShards> shards_;
};

template <typename K, typename Hash = std::hash<K>>
class ConcurrentSet {
 public:
  ConcurrentSet() = default;
  ConcurrentSet(const ConcurrentSet&) = delete;
  ConcurrentSet& operator=(const ConcurrentSet&) = delete;

  // Adds `key` when absent. True when it was added, false when it was there:
  // test and mark in one step.
  bool Insert(const K& key) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    return s.items.insert(key).second;
  }

  bool Contains(const K& key) const {
    const Shard& s = ShardOf(key);
    std::shared_lock lock(s.mu);
    return s.items.count(key) != 0;
  }

  // Removes `key`; true when it was there.
  bool Erase(const K& key) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    return s.items.erase(key) != 0;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_set<K, Hash> items;
  };

  Shard& ShardOf(const K& key) { return shards_[Hash{}(key) % internal::kShards]; }
  const Shard& ShardOf(const K& key) const { return shards_[Hash{}(key) % internal::kShards]; }

  std::array<Shard, internal::kShards> shards_;
};

}  // namespace agent
