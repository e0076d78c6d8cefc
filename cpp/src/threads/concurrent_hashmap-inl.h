// Template definitions of `ConcurrentHashmap`; included by threads/concurrent_hashmap.h only.
#pragma once

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

#include "base/scoped_cleanup.h"
#include "threads/concurrent_hashmap.h"
#include "util/logging.h"

namespace kelvane {

namespace concurrent_hashmap_internal {

// Decayed because callers pass the callback on as an lvalue, which makes F a reference type such
// as std::nullptr_t&. Being a compile-time constant, it lets `if constexpr` drop calls that would
// not compile for nullptr.
template <typename F>
inline constexpr bool kIsNullCallback = std::is_same_v<std::decay_t<F>, std::nullptr_t>;

template <typename T>
struct IsStdFunction : std::false_type {};
template <typename S>
struct IsStdFunction<std::function<S>> : std::true_type {};

// True for the empty values of callbacks that have one (nullptr, null function pointers,
// empty std::function); lambdas are never empty.
template <typename F>
bool IsEmptyCallback(const F& callback) {
  using D = std::decay_t<F>;
  if constexpr (kIsNullCallback<F>) {
    return true;
  } else if constexpr (std::is_pointer_v<D> || IsStdFunction<D>::value) {
    return !callback;
  } else {
    return false;
  }
}

}  // namespace concurrent_hashmap_internal

// Bucket numbers come from masking the low bits of the hash, so the size must be a power of two;
// 16 buckets give a shift of 4 and a mask of 15. A size of zero fails the single-bit check.
template <typename K, typename V, typename Hash, typename Eq>
ConcurrentHashmap<K, V, Hash, Eq>::ConcurrentHashmap(uint64_t nr_locks, uint64_t initial_table_size)
    : initial_table_size_(initial_table_size),
      nr_locks_(nr_locks),
      table_size_(initial_table_size),
      shift_(std::countr_zero(initial_table_size)) {
  KCHECK(nr_locks_ <= table_size_);
  KCHECK(nr_locks_ > 0);
  KCHECK(std::has_single_bit(initial_table_size_));
  // The trailing parentheses zero the array, making every chain empty. The unique_ptr owns it
  // until the stripes exist, so a failed stripe allocation does not leak it.
  std::unique_ptr<Node*[]> buckets(new Node*[initial_table_size_]());
  stripes_.reset(new Stripe[nr_locks_]);
  buckets_.store(buckets.release(), std::memory_order_relaxed);
}

// Takes no stripe, so no other thread may still use the map when it is destroyed.
template <typename K, typename V, typename Hash, typename Eq>
ConcurrentHashmap<K, V, Hash, Eq>::~ConcurrentHashmap() {
  Node** buckets = Buckets();
  const uint64_t size = table_size_.load(std::memory_order_relaxed);
  for (uint64_t b = 0; b < size; ++b) {
    Node* node = buckets[b];
    while (node != nullptr) {
      Node* next = node->next;
      delete node;
      node = next;
    }
  }
  delete[] buckets;
}

// Returns with the stripe of the key's bucket held, shared or exclusive; the caller must release
// it, which the methods here do through a StripeGuard. The loop is needed because the bucket is
// worked out before the stripe is held: with hash 53, shift 4 gives bucket 5, but after a growth
// to shift 5 the key is in bucket 21. Once confirmed under the stripe, the shift cannot change,
// since growth needs all stripes.
template <typename K, typename V, typename Hash, typename Eq>
template <bool kShared>
ConcurrentHashmapStripeLock* ConcurrentHashmap<K, V, Hash, Eq>::LockBucket(uint64_t hash,
                                                                           uint64_t* bucket) const {
  for (;;) {
    const int32_t shift = shift_.load(std::memory_order_acquire);
    const uint64_t b = hash & ((uint64_t{1} << shift) - 1);
    ConcurrentHashmapStripeLock* stripe = &stripes_[StripeOf(b, shift)].lock;
    // The bucket's cache line loads while the stripe is taken. A stale array address is
    // harmless: a prefetch never faults.
    __builtin_prefetch(buckets_.load(std::memory_order_relaxed) + b);
    if constexpr (kShared) {
      stripe->lock_shared();
    } else {
      stripe->lock();
    }
    // A growth that ran before we got the stripe moved the key elsewhere.
    if (shift_.load(std::memory_order_relaxed) == shift) {
      *bucket = b;
      return stripe;
    }
    if constexpr (kShared) {
      stripe->unlock_shared();
    } else {
      stripe->unlock();
    }
  }
}

// Returns the pointer that leads to the key's node, or the null link at the chain's end. Callers
// erase by overwriting that link, so the chain head needs no special case. The bucket's stripe
// must be held for as long as the link is used.
template <typename K, typename V, typename Hash, typename Eq>
typename ConcurrentHashmap<K, V, Hash, Eq>::Node** ConcurrentHashmap<K, V, Hash, Eq>::FindLink(
    uint64_t bucket, const K& key) const {
  Node** link = &Buckets()[bucket];
  while (*link != nullptr && !equal_((*link)->key, key)) link = &(*link)->next;
  return link;
}

// Shared body of the creating methods: finds or creates the entry, then runs the callback on it,
// in one exclusive hold of the stripe, so other threads never see a new value before its callback
// has returned or thrown. If building the node throws, nothing has been linked and the count stays
// as it was.
template <typename K, typename V, typename Hash, typename Eq>
template <bool kCopyOut, typename F, typename Factory>
bool ConcurrentHashmap<K, V, Hash, Eq>::CreateImpl(const K& key, F&& callback, V* out,
                                                   const Factory& make_value) {
  using concurrent_hashmap_internal::IsEmptyCallback;
  using concurrent_hashmap_internal::kIsNullCallback;
  const uint64_t hash = hasher_(key);
  bool created = false;
  // Runs after the stripe is released, also when the callback throws.
  ScopedCleanup count_created([this, &created] {
    if (created) CountCreated();
  });
  uint64_t bucket;
  // Declared after count_created and therefore destroyed first: counting may grow the table, which
  // locks all the stripes and would block on one this thread still held.
  StripeGuard<false> stripe_guard(LockBucket<false>(hash, &bucket));
  Node** link = FindLink(bucket, key);
  Node* node = *link;
  if (node == nullptr) {
    node = new Node(key, make_value);
    node->next = Buckets()[bucket];
    Buckets()[bucket] = node;
    created = true;
  }
  if constexpr (!kIsNullCallback<F>) {
    if (!IsEmptyCallback(callback)) callback(&node->value, created);
  }
  if constexpr (kCopyOut) {
    if (out != nullptr) *out = node->value;
  }
  return created;
}

template <typename K, typename V, typename Hash, typename Eq>
void ConcurrentHashmap<K, V, Hash, Eq>::CountCreated() {
  MaybeResize(element_count_.fetch_add(1, std::memory_order_relaxed) + 1);
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename F, typename... Args>
bool ConcurrentHashmap<K, V, Hash, Eq>::CreateAndOrUpdate(const K& key, F&& callback,
                                                          Args&&... args) {
  // The arguments are forwarded inside the lambda, which runs only when the key is missing; for an
  // existing key they are not moved from.
  return CreateImpl<false>(key, callback, nullptr, [&] { return V(std::forward<Args>(args)...); });
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename F, typename... Args>
bool ConcurrentHashmap<K, V, Hash, Eq>::CreateAndOrUpdateAndCopy(const K& key, F&& callback, V* out,
                                                                 Args&&... args) {
  return CreateImpl<true>(key, callback, out, [&] { return V(std::forward<Args>(args)...); });
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename F, typename... Args>
bool ConcurrentHashmap<K, V, Hash, Eq>::CreateAndOrUpdateWithShared(const K& key, F&& callback,
                                                                    V* out, Args&&... args) {
  using Object = typename V::element_type;
  static_assert(std::is_same_v<V, std::shared_ptr<Object>>,
                "CreateAndOrUpdateWithShared needs a map of shared pointers");
  return CreateImpl<true>(key, callback, out,
                          [&] { return std::make_shared<Object>(std::forward<Args>(args)...); });
}

template <typename K, typename V, typename Hash, typename Eq>
bool ConcurrentHashmap<K, V, Hash, Eq>::Insert(const K& key, const V& value) {
  return CreateImpl<false>(key, nullptr, nullptr, [&] { return V(value); });
}

template <typename K, typename V, typename Hash, typename Eq>
bool ConcurrentHashmap<K, V, Hash, Eq>::Insert(const K& key, V&& value) {
  return CreateImpl<false>(key, nullptr, nullptr, [&] { return V(std::move(value)); });
}

template <typename K, typename V, typename Hash, typename Eq>
bool ConcurrentHashmap<K, V, Hash, Eq>::Find(const K& key, V* out) const {
  uint64_t bucket;
  StripeGuard<true> stripe_guard(LockBucket<true>(hasher_(key), &bucket));
  Node* node = *FindLink(bucket, key);
  if (node == nullptr) return false;
  if (out != nullptr) *out = node->value;
  return true;
}

// The callback gets a reference into the node, valid only during the call: once the stripe is
// released another thread may erase the entry. Other readers may run on the same value at the same
// time.
template <typename K, typename V, typename Hash, typename Eq>
template <typename F>
bool ConcurrentHashmap<K, V, Hash, Eq>::Read(const K& key, F&& callback) const {
  using concurrent_hashmap_internal::IsEmptyCallback;
  using concurrent_hashmap_internal::kIsNullCallback;
  uint64_t bucket;
  StripeGuard<true> stripe_guard(LockBucket<true>(hasher_(key), &bucket));
  const Node* node = *FindLink(bucket, key);
  if (node == nullptr) return false;
  if constexpr (!kIsNullCallback<F>) {
    if (!IsEmptyCallback(callback)) callback(static_cast<const V&>(node->value));
  }
  return true;
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename F>
bool ConcurrentHashmap<K, V, Hash, Eq>::Update(const K& key, F&& callback) {
  using concurrent_hashmap_internal::IsEmptyCallback;
  using concurrent_hashmap_internal::kIsNullCallback;
  uint64_t bucket;
  StripeGuard<false> stripe_guard(LockBucket<false>(hasher_(key), &bucket));
  Node* node = *FindLink(bucket, key);
  if (node == nullptr) return false;
  if constexpr (!kIsNullCallback<F>) {
    if (!IsEmptyCallback(callback)) callback(&node->value);
  }
  return true;
}

// The result tells whether the key was found, not whether it was erased. `out` receives the value
// as the callback left it: copied if the entry stays, moved out if it goes. An empty callback
// erases nothing, which leaves a lookup with a copy.
template <typename K, typename V, typename Hash, typename Eq>
template <typename F>
bool ConcurrentHashmap<K, V, Hash, Eq>::UpdateAndMaybeErase(const K& key, F&& callback, V* out) {
  using concurrent_hashmap_internal::IsEmptyCallback;
  using concurrent_hashmap_internal::kIsNullCallback;
  bool erased = false;
  {
    uint64_t bucket;
    StripeGuard<false> stripe_guard(LockBucket<false>(hasher_(key), &bucket));
    Node** link = FindLink(bucket, key);
    Node* node = *link;
    if (node == nullptr) return false;
    if constexpr (!kIsNullCallback<F>) {
      if (!IsEmptyCallback(callback)) erased = callback(&node->value);
    }
    if (!erased) {
      if (out != nullptr) *out = node->value;
      return true;
    }
    if (out != nullptr) *out = std::move(node->value);
    *link = node->next;
    delete node;
  }
  // Lowered after the stripe is released, just as creations are counted after it, so the count can
  // briefly differ from the number of linked nodes.
  element_count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

template <typename K, typename V, typename Hash, typename Eq>
template <typename F>
bool ConcurrentHashmap<K, V, Hash, Eq>::UpdateAndMaybeErase(const K& key, F&& callback) {
  using concurrent_hashmap_internal::IsEmptyCallback;
  using concurrent_hashmap_internal::kIsNullCallback;
  {
    uint64_t bucket;
    StripeGuard<false> stripe_guard(LockBucket<false>(hasher_(key), &bucket));
    Node** link = FindLink(bucket, key);
    Node* node = *link;
    if (node == nullptr) return false;
    if constexpr (kIsNullCallback<F>) {
      return true;
    } else {
      if (IsEmptyCallback(callback) || !callback(&node->value)) return true;
    }
    *link = node->next;
    delete node;
  }
  element_count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

template <typename K, typename V, typename Hash, typename Eq>
bool ConcurrentHashmap<K, V, Hash, Eq>::Erase(const K& key, V* out) {
  {
    uint64_t bucket;
    StripeGuard<false> stripe_guard(LockBucket<false>(hasher_(key), &bucket));
    Node** link = FindLink(bucket, key);
    Node* node = *link;
    if (node == nullptr) return false;
    if (out != nullptr) *out = std::move(node->value);
    *link = node->next;
    delete node;
  }
  element_count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

// Walks the stripes hand over hand: the next one is locked before the last is let go, so at least
// one is held throughout and no growth can move the buckets. It is no snapshot: entries created or
// erased in a stripe already passed are not noticed. An empty callback throws only once an entry
// is met, so an empty map accepts one.
template <typename K, typename V, typename Hash, typename Eq>
template <typename F>
void ConcurrentHashmap<K, V, Hash, Eq>::Iterate(F&& callback) const {
  using concurrent_hashmap_internal::IsEmptyCallback;
  using concurrent_hashmap_internal::kIsNullCallback;
  uint64_t held = 0;
  stripes_[0].lock.lock_shared();
  ScopedCleanup release([this, &held] { stripes_[held].lock.unlock_shared(); });
  // No growth completes while a stripe is held, so the size read here stays valid.
  const int32_t shift = shift_.load(std::memory_order_relaxed);
  const uint64_t size = uint64_t{1} << shift;
  for (uint64_t b = 0; b < size; ++b) {
    const uint64_t stripe = StripeOf(b, shift);
    if (stripe != held) {
      stripes_[stripe].lock.lock_shared();
      stripes_[held].lock.unlock_shared();
      held = stripe;
    }
    for (const Node* node = Buckets()[b]; node != nullptr; node = node->next) {
      if constexpr (kIsNullCallback<F>) {
        throw std::bad_function_call();
      } else {
        if (IsEmptyCallback(callback)) throw std::bad_function_call();
        callback(static_cast<const V*>(&node->value), node->key);
      }
    }
  }
}

// The same hand-over-hand walk with exclusive stripes, so the callback may change each value
// before deciding whether it goes. Entries erased before a throw stay erased and are still
// subtracted from the count.
template <typename K, typename V, typename Hash, typename Eq>
template <typename F>
int64_t ConcurrentHashmap<K, V, Hash, Eq>::IterateAndMaybeErase(F&& callback) {
  using concurrent_hashmap_internal::IsEmptyCallback;
  using concurrent_hashmap_internal::kIsNullCallback;
  int64_t erased = 0;
  // Declared first so that the count drops only after the last stripe is released.
  ScopedCleanup lower_count([this, &erased] {
    if (erased != 0) element_count_.fetch_sub(erased, std::memory_order_relaxed);
  });
  uint64_t held = 0;
  stripes_[0].lock.lock();
  ScopedCleanup release([this, &held] { stripes_[held].lock.unlock(); });
  const int32_t shift = shift_.load(std::memory_order_relaxed);
  const uint64_t size = uint64_t{1} << shift;
  for (uint64_t b = 0; b < size; ++b) {
    const uint64_t stripe = StripeOf(b, shift);
    if (stripe != held) {
      stripes_[stripe].lock.lock();
      stripes_[held].lock.unlock();
      held = stripe;
    }
    Node** link = &Buckets()[b];
    while (*link != nullptr) {
      Node* node = *link;
      bool erase = false;
      if constexpr (kIsNullCallback<F>) {
        throw std::bad_function_call();
      } else {
        if (IsEmptyCallback(callback)) throw std::bad_function_call();
        erase = callback(&node->value, static_cast<const K&>(node->key));
      }
      if (erase) {
        *link = node->next;
        delete node;
        ++erased;
      } else {
        // Advances only past a kept node. After an erase the link already points to the successor:
        // erasing B from A, B, C leaves A's link on C, which is looked at next.
        link = &node->next;
      }
    }
  }
  return erased;
}

// Erases in two steps to keep exclusive holds short: `visit` picks candidates under the shared
// stripe, then `recheck` decides under the exclusive one, because an entry may change or vanish
// between the two locks. No stripe is held between slices, so writers can get in, while the raised
// walk count holds off growth. Returns the number erased, not the number visited.
template <typename K, typename V, typename Hash, typename Eq>
template <typename F, typename G>
int64_t ConcurrentHashmap<K, V, Hash, Eq>::IterateInSlicesAndMaybeErase(uint64_t slice, F&& visit,
                                                                        G&& recheck) {
  KCHECK(slice > 0);
  int64_t erased = 0;
  ScopedCleanup lower_count([this, &erased] {
    if (erased != 0) element_count_.fetch_sub(erased, std::memory_order_relaxed);
  });
  int32_t shift;
  {
    stripes_[0].lock.lock_shared();
    StripeGuard<true> first(&stripes_[0].lock);
    // Raised while a stripe is held, since a growth checks this count with all the stripes held:
    // it either sees the walk and gives up, or has finished before this line, and then the shift
    // read next is the new one.
    sliced_walks_.fetch_add(1, std::memory_order_relaxed);
    shift = shift_.load(std::memory_order_relaxed);
  }
  // Between slices no stripe is held; the raised count keeps the bucket array and `shift`.
  ScopedCleanup end_walk([this] { sliced_walks_.fetch_sub(1, std::memory_order_release); });
  const uint64_t size = uint64_t{1} << shift;
  std::vector<std::pair<uint64_t, const Node*>> candidates;
  // The chain heads of one slice with their buckets; a slice never spans more buckets than
  // the table has.
  const uint64_t max_heads = std::min(slice, size);
  std::unique_ptr<std::pair<uint64_t, const Node*>[]> heads(
      new std::pair<uint64_t, const Node*>[max_heads]);
  uint64_t b = 0;
  while (b < size) {
    const uint64_t stripe = StripeOf(b, shift);
    ConcurrentHashmapStripeLock* lock = &stripes_[stripe].lock;
    // The stripe's buckets are ours to read while we hold it; the slice visits some of them.
    const uint64_t stripe_end = StripeEnd(stripe, shift);
    // Ends at the stripe's end or after `slice` buckets, whichever is nearer: with a stripe ending
    // at 10 and a slice of 4 from bucket 0, the ends are 4, 8 and 10. Comparing the difference
    // keeps b + slice from overflowing for a huge slice.
    const uint64_t end = stripe_end - b <= slice ? stripe_end : b + slice;
    {
      lock->lock_shared();
      StripeGuard<true> guard(lock);
      Node* const* const buckets = Buckets();
      // Most of a walk's buckets are empty or hold one entry: the slice's chain heads are
      // collected in one tight pass, which also sets their fetches going, and only then
      // visited; what a chain's value points to is fetched some chains ahead of its visit.
      uint64_t count = 0;
      for (; b < end; ++b) {
        if (const Node* head = buckets[b]) {
          __builtin_prefetch(head);
          heads[count++] = {b, head};
        }
      }
      // Starts the first fetches; the loop below then keeps the same lead. With a lead of 2,
      // chains 0 and 1 are fetched here, and visiting chain 0 fetches chain 2.
      for (uint64_t i = 0; i < count && i < kPrefetchValuesAhead; ++i) {
        PrefetchPointee(heads[i].second->value);
      }
      for (uint64_t i = 0; i < count; ++i) {
        if (i + kPrefetchValuesAhead < count) {
          PrefetchPointee(heads[i + kPrefetchValuesAhead].second->value);
        }
        for (const Node* node = heads[i].second; node != nullptr; node = node->next) {
          if (visit(static_cast<const V*>(&node->value), node->key)) {
            candidates.emplace_back(heads[i].first, node);
          }
        }
      }
    }
    // Without candidates the exclusive lock is not taken at all.
    if (candidates.empty()) continue;
    lock->lock();
    StripeGuard<false> guard(lock);
    // A candidate removed meanwhile is no longer in its chain; a node at its address is the
    // entry there now, and recheck judges it afresh.
    for (const auto& [bucket, candidate] : candidates) {
      for (Node** link = &Buckets()[bucket]; *link != nullptr; link = &(*link)->next) {
        Node* node = *link;
        if (node != candidate) continue;
        if (recheck(&node->value, static_cast<const K&>(node->key))) {
          *link = node->next;
          delete node;
          ++erased;
        }
        // Must stop here: after an erase `*link` is the successor or null, and the loop's step
        // would skip the one or dereference the other.
        break;
      }
    }
    candidates.clear();
  }
  return erased;
}

// Works stripe by stripe, so entries that other threads create behind the walk survive. The bucket
// array keeps its size.
template <typename K, typename V, typename Hash, typename Eq>
void ConcurrentHashmap<K, V, Hash, Eq>::Clear() {
  IterateAndMaybeErase([](V*, const K&) { return true; });
}

// Doubles the table once the count passes the threshold. The first two tests take no lock, so an
// ordinary creation pays little; both are repeated later under locks, where they decide. The
// caller must hold no stripe, as this takes all of them.
template <typename K, typename V, typename Hash, typename Eq>
void ConcurrentHashmap<K, V, Hash, Eq>::MaybeResize(int64_t count) {
  if (count <= Threshold(shift_.load(std::memory_order_relaxed))) return;
  if (sliced_walks_.load(std::memory_order_relaxed) != 0) return;
  MutexLock resize_lock(&resize_lock_);
  const int32_t shift = shift_.load(std::memory_order_relaxed);
  // Another creator may have grown the table while we waited.
  if (element_count_.load(std::memory_order_relaxed) <= Threshold(shift)) return;
  const uint64_t old_size = uint64_t{1} << shift;
  const uint64_t new_size = old_size << 1;
  // Allocated before the stripes are taken, to keep the stall short. Without memory the
  // map keeps its size and runs fuller; a later creation tries again.
  std::unique_ptr<Node*[]> new_buckets(new (std::nothrow) Node*[new_size]());
  if (new_buckets == nullptr) {
    KLOG_WARNING << "Cannot grow hash map to " << new_size << " buckets: out of memory";
    return;
  }
  for (uint64_t i = 0; i < nr_locks_; ++i) stripes_[i].lock.lock();
  // A walk between two slices relies on the bucket array: the next creation tries again.
  if (sliced_walks_.load(std::memory_order_acquire) != 0) {
    for (uint64_t i = 0; i < nr_locks_; ++i) stripes_[i].lock.unlock();
    return;
  }
  std::unique_ptr<Node*[]> old_buckets(Buckets());
  for (uint64_t b = 0; b < old_size; ++b) {
    Node* node = old_buckets[b];
    while (node != nullptr) {
      Node* next = node->next;
      // One more hash bit decides: growing from 16 to 32 buckets, hashes 5 and 21 share old bucket
      // 5 and now part into 5 and 21.
      const uint64_t target = hasher_(node->key) & (new_size - 1);
      node->next = new_buckets[target];
      new_buckets[target] = node;
      node = next;
    }
  }
  buckets_.store(new_buckets.release(), std::memory_order_relaxed);
  table_size_.store(new_size, std::memory_order_relaxed);
  // Stored with release after the new array, to pair with the acquire load in LockBucket. Threads
  // waiting for a stripe then see a different shift and work out their bucket again.
  shift_.store(shift + 1, std::memory_order_release);
  for (uint64_t i = 0; i < nr_locks_; ++i) stripes_[i].lock.unlock();
  resize_lock.unlock();
  // The old array is freed here, after every lock is released.
}

// Appends copies of the keys of the next non-empty bucket and moves `next_bucket` past it; false
// means the end was reached. Each pass holds one stripe and stays within it, then lets go before
// the next. Because a growth resets the position to 0, keys already delivered can come again.
template <typename K, typename V, typename Hash, typename Eq>
bool ConcurrentHashmap<K, V, Hash, Eq>::GetNextNonEmptyBucketKeyList(int32_t* shift,
                                                                     uint64_t* next_bucket,
                                                                     std::vector<K>* keys) const {
  for (;;) {
    const uint64_t size = uint64_t{1} << *shift;
    if (*next_bucket >= size) return false;
    const uint64_t stripe = StripeOf(*next_bucket, *shift);
    stripes_[stripe].lock.lock_shared();
    StripeGuard<true> stripe_guard(&stripes_[stripe].lock);
    const int32_t current_shift = shift_.load(std::memory_order_relaxed);
    if (current_shift != *shift) {
      // The table grew: start over with its new size.
      *shift = current_shift;
      *next_bucket = 0;
      continue;
    }
    uint64_t b = *next_bucket;
    for (; b < size && StripeOf(b, *shift) == stripe; ++b) {
      Node* head = Buckets()[b];
      if (head == nullptr) continue;
      for (const Node* node = head; node != nullptr; node = node->next) {
        keys->push_back(node->key);
      }
      *next_bucket = b + 1;
      return true;
    }
    *next_bucket = b;
  }
}

// A null map_ marks the end, so for an empty map the first fetch already makes this equal to an
// end iterator.
template <typename K, typename V, typename Hash, typename Eq>
ConcurrentHashmap<K, V, Hash, Eq>::KeyIterator::KeyIterator(const ConcurrentHashmap* map)
    : map_(map), shift_(map->shift_.load(std::memory_order_acquire)) {
  FetchNextBucket();
}

// keys_ holds copies taken under the stripe but used after its release, so a key may already be
// gone from the map when the caller reads it.
template <typename K, typename V, typename Hash, typename Eq>
void ConcurrentHashmap<K, V, Hash, Eq>::KeyIterator::FetchNextBucket() {
  keys_.clear();
  index_ = 0;
  if (!map_->GetNextNonEmptyBucketKeyList(&shift_, &next_bucket_, &keys_)) map_ = nullptr;
}

template <typename K, typename V, typename Hash, typename Eq>
typename ConcurrentHashmap<K, V, Hash, Eq>::KeyIterator&
ConcurrentHashmap<K, V, Hash, Eq>::KeyIterator::operator++() {
  if (++index_ >= keys_.size()) FetchNextBucket();
  return *this;
}

template <typename K, typename V, typename Hash, typename Eq>
bool ConcurrentHashmap<K, V, Hash, Eq>::KeyIterator::operator==(const KeyIterator& other) const {
  if (map_ == nullptr || other.map_ == nullptr) return map_ == other.map_;
  return map_ == other.map_ && shift_ == other.shift_ && next_bucket_ == other.next_bucket_ &&
         index_ == other.index_;
}

}  // namespace kelvane
