// The text pieces of the open-file table's page "/oft" and its JSON view "/oft/json": sizes,
// locks, encryption and access patterns of a record, the IO streams of its pattern detector
// and the JSON object of a record. The page object (open_file_table_status_page.h) puts them
// together. Stateless; the functions that take a record expect its mutex() held by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

class OpenFileInfo;

// Names, paths and keys longer than this many bytes are shown cut, followed by "…".
inline constexpr size_t kOpenFileTableShownTextLimit = 4096;

// `text` as the page shows it: whole up to the limit, else its first bytes up to the limit
// (without splitting a UTF-8 sequence) followed by "…". Not escaped.
std::string OpenFileTableShownText(std::string_view text);

// The page's size text: two decimals and the binary unit chosen before rounding
// ("1.50 KiB", "-5.00 bytes", "1024.00 KiB" for 1,048,575).
std::string FormatBytes(int64_t bytes);

// HTML of the record's locks and lock timeout; "none" without locks.
std::string FormatLocks(const OpenFileInfo& record);
// "AES_XTS_256, USER keys"; "Not encrypted" without a method.
std::string FormatEncryption(const OpenFileInfo& record);
// The stream patterns as "[ Random, sequential(horizon: 8),  ]".
std::string FormatAccessPatterns(const OpenFileInfo& record);
// HTML of the write/sync verdict and the stream table of the record's pattern detector;
// "PatternDetector already destroyed" when the detector is gone. Keeps the detector alive
// for the call and takes its leaf locks.
std::string RenderIoStreams(const OpenFileInfo& record);
// The record as the pretty-printed JSON object of the view; bytes that are not UTF-8 come out
// as U+FFFD. Never throws for the record's content.
std::string OpenFileInfoToJson(const OpenFileInfo& record);

}  // namespace kelvane
