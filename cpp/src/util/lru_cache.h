// `LruCache`: a bounded map that drops its least recently used entry when an insertion goes
// past its capacity. The cache owns its entries; values are copied in and out, so callers
// never hold references into it. All methods are thread-safe (one mutex per cache).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "threads/hash.h"
#include "threads/mutex.h"

namespace kelvane {

template <typename K, typename V>
class LruCache {
 public:
  explicit LruCache(uint64_t capacity) : capacity_(capacity) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // When the key is present, copies its value into *value (not null) and makes it the most
  // recently used entry; otherwise leaves *value alone.
  void Lookup(const K& key, V* value);
  // Present key: copies the old value into *value (not null), stores `new_value`, makes
  // the entry the most recent and returns true. Absent key: inserts it as the most recent,
  // evicting the least recently used entry beyond the capacity, and returns false.
  bool Update(const K& key, const V& new_value, V* value);
  // Makes a present key the most recent entry, keeping its value; inserts an absent one with
  // `value` (evicting as Update does). Returns true when the key was present.
  bool TouchOrInsert(const K& key, const V& value);
  // Removes the key; true when it was present.
  bool Erase(const K& key);
  // The keys, most recently used first.
  std::vector<K> GetKeys();
  size_t size();

 private:
  struct Entry {
    Entry(const K& k, const V& v) : key(k), value(v) {}
    Entry* newer = nullptr;
    Entry* older = nullptr;
    K key;
    V value;
  };

  // The four below expect lock_ held.
  void Unlink(Entry* entry);
  void LinkAsMostRecent(Entry* entry);
  void Insert(const K& key, const V& value);
  // Removes the least recently used entry; fatal when there is none.
  void EraseLru();

  const uint64_t capacity_;
  Mutex lock_;
  // Guarded by lock_; owns the entries, its size is the number of entries.
  std::unordered_map<K, std::unique_ptr<Entry>, kelvane::hash<K>> index_;
  Entry* most_recent_ = nullptr;  // guarded by lock_
  Entry* tail_ = nullptr;         // guarded by lock_; the least recently used entry
};

}  // namespace kelvane

#include "util/lru_cache-inl.h"
