// File names against the file-name prefetch engine's splitting: the first byte picks an
// expression, the second the group index, the rest is the name. A split must cut the name
// around the group and read the number as strtoll does; recording the open never throws.
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "fuzz_support.h"
#include "volume/filename_prefetch_engine.h"

namespace {

const char* const kFuzzExpressions[] = {
    "(.*_)([0-9]+)(\\.dat)", "[0-9]+", ".*", "(a)?([0-9]+)", "([^_]*)_([-+ 0-9]*)(.*)",
    "(x*)*y",
};
constexpr size_t kFuzzExpressionCount = sizeof(kFuzzExpressions) / sizeof(kFuzzExpressions[0]);
// Engines are made again now and then, so that the directories they learn stay few.
constexpr int kFuzzInputsPerEngine = 5000;

std::unique_ptr<kelvane::FilenamePrefetchEngine>& FuzzEngine(size_t expression, int32_t index) {
  static std::vector<std::unique_ptr<kelvane::FilenamePrefetchEngine>> engines(
      kFuzzExpressionCount * 5);
  return engines[expression * 5 + static_cast<size_t>(index + 1)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t which = data[0] % kFuzzExpressionCount;
  const int32_t index = static_cast<int32_t>(data[1] % 5) - 1;
  const std::string name = kelvane::fuzz::ToText(data + 2, size - 2);
  static int inputs = 0;

  const boost::regex expression(kFuzzExpressions[which], boost::regex::perl);
  std::optional<kelvane::FilenameSplit> split;
  try {
    split = kelvane::SplitFilename(expression, index, name);
  } catch (const std::runtime_error&) {
    // The matcher gave up (complexity or stack limits).
  }
  if (split.has_value()) {
    kelvane::fuzz::Require(split->prefix.size() + split->suffix.size() <= name.size(),
                           "prefix and suffix fit the name");
    kelvane::fuzz::Require(name.compare(0, split->prefix.size(), split->prefix) == 0,
                           "the prefix begins the name");
    kelvane::fuzz::Require(name.compare(name.size() - split->suffix.size(), split->suffix.size(),
                                        split->suffix) == 0,
                           "the suffix ends the name");
    const std::string group = name.substr(
        split->prefix.size(), name.size() - split->prefix.size() - split->suffix.size());
    kelvane::fuzz::Require(split->number == std::strtoll(group.c_str(), nullptr, 10),
                           "the number is read as strtoll reads it");
    kelvane::fuzz::Require(split->width == static_cast<int32_t>(group.size()),
                           "the width is the group's length");
    kelvane::fuzz::Require(split->zero_padded == (!group.empty() && group[0] == '0'),
                           "zero padding means a leading 0");
  }

  std::unique_ptr<kelvane::FilenamePrefetchEngine>& engine = FuzzEngine(which, index);
  if (++inputs % kFuzzInputsPerEngine == 0) engine.reset();
  if (engine == nullptr) {
    kelvane::pbrpc::VolumePrefetchConfiguration configuration;
    configuration.set_file_name_regex(kFuzzExpressions[which]);
    configuration.set_regex_match_index(index);
    try {
      engine = std::make_unique<kelvane::FilenamePrefetchEngine>(configuration, "fuzz");
    } catch (const boost::regex_error&) {
      // An index that names no group: the volume would drop the engine.
      return 0;
    }
  }
  const kelvane::file_id_t directory(1 + data[1] / 5 % 4);
  for (int attempt = 0; attempt < 2; ++attempt) {
    engine->RecordOpen(directory, name, /*prefetch_completed=*/attempt == 1,
                       [](const kelvane::FilenamePrefetchCandidates& candidates,
                          kelvane::file_id_t) {
                         kelvane::fuzz::Require(!candidates.empty(), "candidates come in a batch");
                       });
  }
  return 0;
}
