/*
 * Checks symbol lookup in a loaded library and the exact errors for a missing library or function,
 * using the C library as the one sure to be present.
 */
#include "base/dynamic_library.h"

#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/string_util.h"

namespace kelvane {
namespace dynamic_library_test {

TEST(DynamicLibraryTest, ResolvesTheSameFunctionEveryTime) {
  DynamicLibrary libc("libc.so.6");
  void* first = libc.Resolve("getpid");
  EXPECT_EQ(first, libc.Resolve("getpid"));
  // Calling through the pointer shows that it is the real function, not merely a non-null address.
  EXPECT_EQ(reinterpret_cast<pid_t (*)()>(first)(), getpid());
}

TEST(DynamicLibraryTest, MissingLibraryThrowsWithThePathOnly) {
  try {
    DynamicLibrary missing("libkelvane-missing.so.1");
    // FAIL records the failure and returns, so a load that wrongly succeeds cannot pass unnoticed.
    FAIL() << "a missing library was loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("Failed to load library libkelvane-missing.so.1", error.what());
  }
}

TEST(DynamicLibraryTest, MissingFunctionThrowsWithTheLoaderText) {
  DynamicLibrary libc("libc.so.6");
  try {
    libc.Resolve("kelvane_missing_function");
    FAIL() << "a missing function was resolved";
  } catch (const std::runtime_error& error) {
    std::string message = error.what();
    EXPECT_TRUE(StartsWith(message, "Failed to resolve function kelvane_missing_function: "))
        << message;
    // Only the start and end are compared, as the loader puts its own text, such as the library's
    // path, between them.
    EXPECT_TRUE(EndsWith(message, "undefined symbol: kelvane_missing_function")) << message;
  }
  // The failure leaves the object usable.
  EXPECT_NE(nullptr, libc.Resolve("getpid"));
}

}  // namespace dynamic_library_test
}  // namespace kelvane
