// `kelvane::hash`: the hash functor of map keys. Integers (and strong types) hash to their
// value, sign-extended to 64 bits; strings use the standard string hash; pairs and tuples
// fold their elements with the 64-bit hash-combine step, so that a key hashes the same way
// in every map. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/murmur_hash.h"
#include "base/strong_type.h"

namespace kelvane {

template <typename T>
struct hash;

namespace hash_internal {

template <typename T>
struct IsStrongType : std::false_type {};
template <typename T, const char* Tag>
struct IsStrongType<strong_type<T, Tag>> : std::true_type {};

template <typename T>
struct IsPairOrTuple : std::false_type {};
template <typename A, typename B>
struct IsPairOrTuple<std::pair<A, B>> : std::true_type {};
template <typename... Ts>
struct IsPairOrTuple<std::tuple<Ts...>> : std::true_type {};

// The hash of one element. Integers are written out here rather than left to the standard
// library, because bucket and stripe placement depend on them.
template <typename T>
uint64_t HashElement(const T& value) {
  if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<uint64_t>(static_cast<int64_t>(value));
    } else {
      return static_cast<uint64_t>(value);
    }
  } else if constexpr (std::is_enum_v<T>) {
    return HashElement(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (IsStrongType<T>::value) {
    return HashElement(value.get());
  } else if constexpr (IsPairOrTuple<T>::value) {
    return hash<T>()(value);
  } else {
    return std::hash<T>()(value);
  }
}

template <typename Tuple>
size_t HashTupleLike(const Tuple& value) {
  return std::apply(
      [](const auto&... elements) {
        uint64_t seed = 0;
        ((seed = MurmurHashCombine(seed, HashElement(elements))), ...);
        return static_cast<size_t>(seed);
      },
      value);
}

}  // namespace hash_internal

template <typename T>
struct hash {
  size_t operator()(const T& value) const {
    return static_cast<size_t>(hash_internal::HashElement(value));
  }
};

template <typename A, typename B>
struct hash<std::pair<A, B>> {
  size_t operator()(const std::pair<A, B>& value) const {
    return hash_internal::HashTupleLike(value);
  }
};

template <typename... Ts>
struct hash<std::tuple<Ts...>> {
  size_t operator()(const std::tuple<Ts...>& value) const {
    return hash_internal::HashTupleLike(value);
  }
};

}  // namespace kelvane
