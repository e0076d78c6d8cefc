// Integer types that cannot be mixed with each other or with bare integers. A value type;
// copies are independent and thread-compatible.
#pragma once

#include <cstdint>
#include <functional>

namespace kelvane {

template <typename T, const char* Tag>
class strong_type {
 public:
  using underlying_type = T;

  constexpr strong_type() : value_() {}
  constexpr explicit strong_type(T value) : value_(value) {}

  constexpr T get() const { return value_; }

  friend constexpr bool operator==(const strong_type& a, const strong_type& b) {
    return a.value_ == b.value_;
  }
  friend constexpr bool operator!=(const strong_type& a, const strong_type& b) {
    return a.value_ != b.value_;
  }

 private:
  T value_;
};

inline constexpr char ____strong_type_file_id_t = 0;
inline constexpr char ____strong_type_global_ino_t = 0;
inline constexpr char ____strong_type_steady_ms_t = 0;
inline constexpr char ____strong_type_steady_ns_t = 0;

// The id of a file within its volume.
using file_id_t = strong_type<int64_t, &____strong_type_file_id_t>;
// The inode number shown to the kernel for a file of any volume.
using global_ino_t = strong_type<uint64_t, &____strong_type_global_ino_t>;
// Points on the monotonic clock.
using steady_ms_t = strong_type<int64_t, &____strong_type_steady_ms_t>;
using steady_ns_t = strong_type<int64_t, &____strong_type_steady_ns_t>;

}  // namespace kelvane

template <typename T, const char* Tag>
struct std::hash<kelvane::strong_type<T, Tag>> {
  size_t operator()(const kelvane::strong_type<T, Tag>& value) const {
    return std::hash<T>()(value.get());
  }
};
