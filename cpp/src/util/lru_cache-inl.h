// Template definitions of `LruCache`; included by util/lru_cache.h only.
#pragma once

#include "util/logging.h"
#include "util/lru_cache.h"

namespace kelvane {

template <typename K, typename V>
void LruCache<K, V>::Lookup(const K& key, V* value) {
  KCHECK(value != nullptr);
  MutexLock lock(&lock_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  Entry* entry = it->second.get();
  *value = entry->value;
  // Unlinking and relinking also works for an entry already in front: Unlink moves most_recent_ to
  // the next older entry and the link puts this one back.
  Unlink(entry);
  LinkAsMostRecent(entry);
}

template <typename K, typename V>
bool LruCache<K, V>::Update(const K& key, const V& new_value, V* value) {
  KCHECK(value != nullptr);
  MutexLock lock(&lock_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    Insert(key, new_value);
    return false;
  }
  Entry* entry = it->second.get();
  *value = entry->value;
  // Overwritten after the old value has been copied out, all under one lock, so callers see each
  // replaced value exactly once.
  entry->value = new_value;
  Unlink(entry);
  LinkAsMostRecent(entry);
  return true;
}

template <typename K, typename V>
bool LruCache<K, V>::TouchOrInsert(const K& key, const V& value) {
  MutexLock lock(&lock_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    Insert(key, value);
    return false;
  }
  Entry* entry = it->second.get();
  Unlink(entry);
  LinkAsMostRecent(entry);
  return true;
}

template <typename K, typename V>
bool LruCache<K, V>::Erase(const K& key) {
  MutexLock lock(&lock_);
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  // Must precede the erase, which destroys the entry while its neighbours would still point to it.
  Unlink(it->second.get());
  index_.erase(it);
  return true;
}

template <typename K, typename V>
std::vector<K> LruCache<K, V>::GetKeys() {
  MutexLock lock(&lock_);
  std::vector<K> keys;
  keys.reserve(index_.size());
  for (const Entry* entry = most_recent_; entry != nullptr; entry = entry->older) {
    keys.push_back(entry->key);
  }
  return keys;
}

template <typename K, typename V>
size_t LruCache<K, V>::size() {
  MutexLock lock(&lock_);
  return index_.size();
}

template <typename K, typename V>
void LruCache<K, V>::Unlink(Entry* entry) {
  // Joins the neighbours and moves the ends if needed: taking B out of A-B-C leaves A-C, and
  // removing a sole entry leaves both ends null.
  if (entry->newer != nullptr) entry->newer->older = entry->older;
  if (entry->older != nullptr) entry->older->newer = entry->newer;
  if (most_recent_ == entry) most_recent_ = entry->older;
  if (tail_ == entry) tail_ = entry->newer;
  entry->newer = nullptr;
  entry->older = nullptr;
}

template <typename K, typename V>
void LruCache<K, V>::LinkAsMostRecent(Entry* entry) {
  // Expects an entry that is not in the list. The tail changes only if the list was empty.
  entry->newer = nullptr;
  entry->older = most_recent_;
  if (most_recent_ != nullptr) most_recent_->newer = entry;
  if (tail_ == nullptr) tail_ = entry;
  most_recent_ = entry;
}

template <typename K, typename V>
void LruCache<K, V>::Insert(const K& key, const V& value) {
  auto entry = std::make_unique<Entry>(key, value);
  Entry* raw = entry.get();
  // The key must be absent, as callers check under the same lock; for a duplicate, emplace would
  // keep the old entry and `raw` would dangle.
  index_.emplace(key, std::move(entry));
  LinkAsMostRecent(raw);
  // With capacity 2 and A, B stored, adding C makes the size 3 and drops A. With capacity 0 the
  // new entry itself goes at once, so `raw` must not be used afterwards.
  if (index_.size() > capacity_) EraseLru();
}

template <typename K, typename V>
void LruCache<K, V>::EraseLru() {
  KCHECK(tail_ != nullptr);
  Entry* lru = tail_;
  Unlink(lru);
  // Erased through an iterator: the key lives in the entry that the erasure destroys.
  index_.erase(index_.find(lru->key));
}

}  // namespace kelvane
