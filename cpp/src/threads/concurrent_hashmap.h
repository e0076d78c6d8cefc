// `ConcurrentHashmap`: a chained hash table shared by many threads. Its buckets are guarded
// by a fixed number of reader-writer lock stripes; the table doubles when its load passes
// 819/1024 and never shrinks. The map owns its entries. All methods are thread-safe;
// callbacks run with the entry's stripe held and must not call the same map. Operations
// that only read (Find, Read, Iterate, the key iterator) share a stripe with each other; all others
// hold it exclusively. Lock order: the resize lock before any stripe, stripes in ascending
// order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

#include "threads/concurrent_hashmap_stripe_lock.h"
#include "threads/hash.h"
#include "threads/mutex.h"

namespace kelvane {

template <typename K, typename V, typename Hash = kelvane::hash<K>, typename Eq = std::equal_to<K>>
class ConcurrentHashmap {
 public:
  using key_type = K;
  using mapped_type = V;
  class KeyIterator;

  // `initial_table_size` must be a power of two and not below `nr_locks` (fatal otherwise).
  explicit ConcurrentHashmap(uint64_t nr_locks, uint64_t initial_table_size = 1024);
  ~ConcurrentHashmap();
  ConcurrentHashmap(const ConcurrentHashmap&) = delete;
  ConcurrentHashmap& operator=(const ConcurrentHashmap&) = delete;

  // Callbacks below may be empty (nullptr, an empty std::function): they are then skipped.

  // Finds the entry or creates it with V(args...), then calls callback(V*, bool created).
  // Returns true when the entry was created; a created entry stays even if the callback
  // throws.
  template <typename F, typename... Args>
  bool CreateAndOrUpdate(const K& key, F&& callback, Args&&... args);
  // As CreateAndOrUpdate, then copies the value into *out (when out is not null).
  template <typename F, typename... Args>
  bool CreateAndOrUpdateAndCopy(const K& key, F&& callback, V* out, Args&&... args);
  // For V = std::shared_ptr<X>: a new entry holds std::make_shared<X>(args...); the
  // callback gets the entry's shared pointer; *out receives a copy (when out is not null).
  template <typename F, typename... Args>
  bool CreateAndOrUpdateWithShared(const K& key, F&& callback, V* out, Args&&... args);

  // Adds the entry unless the key is present; true when added.
  bool Insert(const K& key, const V& value);
  bool Insert(const K& key, V&& value);
  // Copies the value into *out when the key is present; true when present. Shares the
  // stripe with other readers.
  bool Find(const K& key, V* out) const;
  // Calls callback(const V&) when the key is present; true when present. Shares the stripe
  // with other readers: the callback must only read (mutable or atomic members excepted).
  template <typename F>
  bool Read(const K& key, F&& callback) const;
  // Calls callback(V*) when the key is present; true when present.
  template <typename F>
  bool Update(const K& key, F&& callback);
  // Calls callback(V*) -> bool erase when the key is present. Without erasure the value is
  // copied into *out, with erasure moved into it (when out is not null). True when present.
  template <typename F>
  bool UpdateAndMaybeErase(const K& key, F&& callback, V* out);
  template <typename F>
  bool UpdateAndMaybeErase(const K& key, F&& callback);
  // Moves the value into *out (when not null) and removes the entry; true when removed.
  bool Erase(const K& key, V* out = nullptr);

  // Calls callback(const V*, const K&) on every entry in bucket order, holding one stripe
  // at a time, shared with other readers: the callback must only read. Throws
  // std::bad_function_call for an empty callback on a non-empty map.
  template <typename F>
  void Iterate(F&& callback) const;
  // As Iterate with callback(V*, const K&) -> bool; removes the entries for which it
  // returns true and returns how many it removed. If the callback throws, the entries
  // removed so far stay removed and the count is lowered by them.
  template <typename F>
  int64_t IterateAndMaybeErase(F&& callback);
  // A walk that writers may interrupt: calls visit(const V*, const K&) -> bool on every entry
  // in bucket order, holding the stripe shared for at most `slice` buckets at a time, so that
  // a writer of the stripe waits for one slice at most (a waiting writer goes before the next
  // one). The entries of a slice for which visit returned true are then handed, with the
  // stripe held exclusively, to recheck(V*, const K&) -> bool, and removed when it returns
  // true; returns how many were removed. The table does not grow during the walk: a creation
  // that passes the load meanwhile leaves the growth to a later one. `slice` > 0 (fatal).
  template <typename F, typename G>
  int64_t IterateInSlicesAndMaybeErase(uint64_t slice, F&& visit, G&& recheck);
  void Clear();

  // Read without a lock; lags the table briefly while operations finish.
  int64_t size() const { return element_count_.load(std::memory_order_relaxed); }
  bool empty() const { return size() == 0; }
  uint64_t table_size() const { return table_size_.load(std::memory_order_relaxed); }
  uint64_t nr_locks() const { return nr_locks_; }

  // Walks the keys, copying each bucket's keys under its stripe and handing them out
  // without a lock. Weakly consistent: a key handed out may have been removed since, and a
  // growth during the walk restarts it at bucket 0, so keys may come again.
  KeyIterator begin() const { return KeyIterator(this); }
  KeyIterator end() const { return KeyIterator(); }

  class KeyIterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = K;
    using difference_type = std::ptrdiff_t;
    using pointer = const K*;
    using reference = const K&;

    KeyIterator() = default;  // the end

    const K& operator*() const { return keys_[index_]; }
    const K* operator->() const { return &keys_[index_]; }
    KeyIterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const KeyIterator& other) const;

   private:
    friend class ConcurrentHashmap;
    explicit KeyIterator(const ConcurrentHashmap* map);
    void FetchNextBucket();

    const ConcurrentHashmap* map_ = nullptr;  // null at the end
    int32_t shift_ = 0;                       // table size of the walk, as log2
    uint64_t next_bucket_ = 0;
    std::vector<K> keys_;
    size_t index_ = 0;
  };

 private:
  template <typename Map>
  friend class ConcurrentHashmapTestPeer;

  static constexpr int32_t kLoadFactor = 819;  // in units of 1/1024
  // How many chains ahead of its visits a sliced walk fetches, for values that point (smart
  // pointers), their targets.
  static constexpr uint64_t kPrefetchValuesAhead = 8;

  struct Node {
    template <typename Factory>
    Node(const K& k, const Factory& make_value) : key(k), value(make_value()) {}
    Node* next = nullptr;
    K key;
    V value;
  };

  // Keeps stripes on separate cache lines.
  struct alignas(64) Stripe {
    ConcurrentHashmapStripeLock lock;
  };

  // Releases a stripe taken by LockBucket.
  template <bool kShared>
  class StripeGuard {
   public:
    explicit StripeGuard(ConcurrentHashmapStripeLock* lock) : lock_(lock) {}
    ~StripeGuard() {
      if constexpr (kShared) {
        lock_->unlock_shared();
      } else {
        lock_->unlock();
      }
    }
    StripeGuard(const StripeGuard&) = delete;
    StripeGuard& operator=(const StripeGuard&) = delete;

   private:
    ConcurrentHashmapStripeLock* const lock_;
  };

  static int64_t Threshold(int32_t shift) {
    return (static_cast<int64_t>(kLoadFactor) << shift) >> 10;
  }
  uint64_t StripeOf(uint64_t bucket, int32_t shift) const { return (bucket * nr_locks_) >> shift; }
  // One past the last bucket of `stripe`: the first b with StripeOf(b) > stripe.
  uint64_t StripeEnd(uint64_t stripe, int32_t shift) const {
    return (((stripe + 1) << shift) + nr_locks_ - 1) / nr_locks_;
  }

  // Fetches what a pointer-like value points to into the cache; nothing for other values.
  static void PrefetchPointee(const V& value) {
    if constexpr (requires { value.get(); }) __builtin_prefetch(value.get());
  }

  // Locks the stripe of `hash`'s bucket (shared for readers), retrying when a growth ran
  // meanwhile; returns the locked stripe and sets *bucket.
  template <bool kShared>
  ConcurrentHashmapStripeLock* LockBucket(uint64_t hash, uint64_t* bucket) const;
  // The link that points to the key's entry, or to the chain's end. Stripe held.
  Node** FindLink(uint64_t bucket, const K& key) const;
  // The bucket array; stripe held.
  Node** Buckets() const { return buckets_.load(std::memory_order_relaxed); }

  template <bool kCopyOut, typename F, typename Factory>
  bool CreateImpl(const K& key, F&& callback, V* out, const Factory& make_value);
  // Raises the element count after a creation (stripe released) and grows if needed.
  void CountCreated();
  // Doubles the table when `count` passes the load threshold.
  void MaybeResize(int64_t count);

  // Copies the keys of the first non-empty bucket at or after *next_bucket of the table
  // sized 2^*shift; restarts at bucket 0 when the table grew. False when none is left.
  bool GetNextNonEmptyBucketKeyList(int32_t* shift, uint64_t* next_bucket,
                                    std::vector<K>* keys) const;

  const uint64_t initial_table_size_;
  const uint64_t nr_locks_;
  Mutex resize_lock_;  // serialises growth; taken before any stripe
  // The owned bucket array. Read under any stripe; replaced only with the resize lock and
  // every stripe held. Atomic so that a keyed operation may read it unlocked to prefetch
  // its bucket while it waits for the stripe.
  std::atomic<Node**> buckets_;
  std::unique_ptr<Stripe[]> stripes_;
  // Written with every stripe held, read without a lock to choose a stripe.
  std::atomic<uint64_t> table_size_;
  std::atomic<int32_t> shift_;
  // Own cache line: updated by every creation and erasure.
  alignas(64) std::atomic<int64_t> element_count_{0};
  // Walks in slices running: raised and checked with a stripe held, so a growth (which holds
  // every stripe) sees every walk that may be between two slices and stands back.
  std::atomic<int32_t> sliced_walks_{0};
  [[no_unique_address]] Hash hasher_;
  [[no_unique_address]] Eq equal_;
};

}  // namespace kelvane

#include "threads/concurrent_hashmap-inl.h"
