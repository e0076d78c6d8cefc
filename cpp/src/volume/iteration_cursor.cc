/*
 * Converts between a readdir position, held as an id and a name, and its network form, checking
 * the length before decoding and treating an empty name as the empty cursor when encoding.
 */
#include "volume/iteration_cursor.h"

#include <utility>

#include "base/string_util.h"
#include "util/logging.h"

namespace kelvane {

IterationCursor::IterationCursor(int64_t directory_id, std::string name)
    : directory_id_(directory_id), name_(std::move(name)) {}

int64_t IterationCursor::directory_id() const {
  KCHECK(!empty());
  return directory_id_;
}

std::expected<IterationCursor, std::string> FromNetworkIterationCursor(
    std::string_view network_iteration_cursor) {
  if (network_iteration_cursor.empty()) return IterationCursor();
  // The service's bytes: a form without a name part is refused, not trusted.
  if (network_iteration_cursor.size() <= FILE_ID_SIZE) {
    return std::unexpected("Invalid iteration cursor of " +
                           std::to_string(network_iteration_cursor.size()) +
                           " bytes (needs more than " + std::to_string(FILE_ID_SIZE) +
                           "): " + HexDump(std::string(network_iteration_cursor)));
  }
  uint64_t id = 0;
  for (size_t i = 0; i < FILE_ID_SIZE; ++i) {
    // The cast to uint8_t keeps a negative char from spreading its sign into the higher bits.
    // Seven zero bytes followed by 05 give 5; eight ff bytes give -1 after the final cast.
    id = (id << 8) | static_cast<uint8_t>(network_iteration_cursor[i]);
  }
  return IterationCursor(static_cast<int64_t>(id),
                         std::string(network_iteration_cursor.substr(FILE_ID_SIZE)));
}

std::string ToNetworkIterationCursor(int64_t directory_id, std::string_view name) {
  if (name.empty()) return std::string();
  std::string result;
  result.reserve(FILE_ID_SIZE + name.size());
  const auto id = static_cast<uint64_t>(directory_id);
  // Highest byte first, to match the decoder's left shifts: id 258 ends in the bytes 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) {
    result.push_back(static_cast<char>((id >> shift) & 0xff));
  }
  result.append(name);
  return result;
}

}  // namespace kelvane
