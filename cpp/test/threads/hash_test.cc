/*
 * Checks that the hash functor gives pairs and tuples the value that boost::hash_combine reaches
 * by folding the element hashes. BoostCombine computes the expected value for a table of cases,
 * and a second test compares whole integer keys with Boost directly. The last test covers single
 * values: integers and strong types hash to their own value, strings to what std::hash gives.
 */
#include "threads/hash.h"

#include <gtest/gtest.h>

#include <boost/container_hash/hash.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "base/strong_type.h"

namespace kelvane {
namespace hash_test {

// Folds already-hashed elements the way boost::hash_combine does.
size_t BoostCombine(std::initializer_list<size_t> element_hashes) {
  // The fold starts at zero and follows the list order, as the result depends on both.
  size_t seed = 0;
  for (size_t h : element_hashes) boost::hash_combine(seed, h);
  return seed;
}

TEST(HashTest, PairsAndTuplesFoldLikeBoostHashCombine) {
  const std::string volume = "volume-1";
  const std::string empty;
  // String elements enter the fold through std::hash, so the expected values are built from that
  // and not from Boost's own string hash.
  const size_t volume_hash = std::hash<std::string>()(volume);
  struct Case {
    const char* name;
    size_t ours;
    size_t expected;
  };
  // Signedness decides how a narrow element widens: an int32_t of -1 becomes a size_t with all
  // bits set, while a uint32_t of 0xffffffff stays 4294967295.
  const Case cases[] = {
      {"pair of ints", hash<std::pair<int, int>>()({1, 2}), BoostCombine({1, 2})},
      {"pair of zeros", hash<std::pair<int, int>>()({0, 0}), BoostCombine({0, 0})},
      {"negative int sign-extends", hash<std::pair<int32_t, int64_t>>()({-1, -7}),
       BoostCombine({static_cast<size_t>(-1), static_cast<size_t>(-7)})},
      {"uint32 zero-extends", hash<std::pair<uint32_t, int>>()({0xffffffffu, 3}),
       BoostCombine({0xffffffffull, 3})},
      {"string and inode", hash<std::pair<std::string, uint64_t>>()({volume, 4711}),
       BoostCombine({volume_hash, 4711})},
      {"empty string", hash<std::pair<std::string, uint64_t>>()({empty, 0}),
       BoostCombine({std::hash<std::string>()(empty), 0})},
      {"tuple of three", hash<std::tuple<std::string, int, int>>()({volume, 1000, 42}),
       BoostCombine({volume_hash, 1000, 42})},
      {"strong type element", hash<std::pair<int, file_id_t>>()({7, file_id_t(-5)}),
       BoostCombine({7, static_cast<size_t>(-5)})},
      {"one-element tuple", hash<std::tuple<uint64_t>>()({99}), BoostCombine({99})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ours, c.expected) << c.name;
}

// Boost hashes integers to their value too, so whole keys agree with boost::hash.
TEST(HashTest, IntegerPairMatchesBoostHashOfThePair) {
  using Pair = std::pair<int64_t, int32_t>;
  using Triple = std::tuple<uint64_t, int16_t, int>;
  const Pair key{-123456789012LL, -3};
  EXPECT_EQ(hash<Pair>()(key), boost::hash<Pair>()(key));
  const Triple triple{1ULL << 63, -2, 5};
  // The raw elements go in here, so Boost hashes each one itself, including the negative int16_t.
  size_t seed = 0;
  boost::hash_combine(seed, std::get<0>(triple));
  boost::hash_combine(seed, std::get<1>(triple));
  boost::hash_combine(seed, std::get<2>(triple));
  EXPECT_EQ(hash<Triple>()(triple), seed);
}

TEST(HashTest, ScalarsHashToTheirValue) {
  EXPECT_EQ(hash<file_id_t>()(file_id_t(5)), 5u);
  EXPECT_EQ(std::hash<file_id_t>()(file_id_t(5)), 5u);
  EXPECT_EQ(hash<file_id_t>()(file_id_t(5)), hash<file_id_t>()(file_id_t(5)));
  EXPECT_EQ(hash<global_ino_t>()(global_ino_t(~0ULL)), ~size_t{0});
  EXPECT_EQ(hash<int>()(-2), static_cast<size_t>(-2));
  EXPECT_EQ(hash<std::string>()("abc"), std::hash<std::string>()("abc"));
}

}  // namespace hash_test
}  // namespace kelvane
