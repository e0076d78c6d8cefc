/*
 * Routes the parts of one HTTP response to where the read needs them. libcurl calls the static
 * Write functions, which cast the user pointer back to its object and pass the piece on to Take or
 * AddLine. Take settles the body's destination at the first piece and keeps it for the whole
 * transfer. The header value parsers answer nullopt for text they cannot accept, while the XML
 * error parser throws.
 */
#include "file/external_read.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "base/range.h"
#include "cache/read_result.h"
#include "net/buffer_view.h"

namespace kelvane {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimHeaderValue(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, fitting an int64.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    // A sign or an inner blank fails here too, so "-5" and "1 0" are refused.
    if (!IsDigit(c)) return std::nullopt;
    const int64_t digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value 922337203685477580,
    // a digit 7 passes and gives the int64 maximum; a digit 8 is refused.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

ExternalErrorDetails ParseExternalErrorBody(std::istream& body) {
  // The text is read whole because the tags must be counted before the recursive parser sees them.
  const std::string text{std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>()};
  // The XML reader recurses per nesting level, and reads run on the callers' (JVM) threads
  // with small stacks: an error document has a handful of elements.
  if (std::count(text.begin(), text.end(), '<') > kMaxErrorBodyTags) {
    throw boost::property_tree::xml_parser_error("too many elements for an error document", "",
                                                 0);
  }
  std::istringstream stream(text);
  boost::property_tree::ptree tree;
  boost::property_tree::read_xml(stream, tree);
  ExternalErrorDetails details;
  details.code = tree.get<std::string>("Error.Code");
  details.message = tree.get<std::string>("Error.Message");
  return details;
}

ExternalReadSink::ExternalReadSink(ReadResultView* destination, TargetChooser chooser)
    : destination_(destination), chooser_(std::move(chooser)) {}

size_t ExternalReadSink::Write(char* piece, size_t size, size_t count, void* sink) {
  return static_cast<ExternalReadSink*>(sink)->Take(piece, size * count);
}

size_t ExternalReadSink::Take(const char* piece, size_t n) {
  // An empty response body never gets here, so the target stays unset and refused() is false.
  if (!target_.has_value()) target_ = chooser_ ? chooser_() : ExternalBodyTarget::kView;
  switch (*target_) {
    case ExternalBodyTarget::kRefuse:
      // A count that differs from the bytes offered makes libcurl end the transfer with a write
      // error.
      return 0;
    case ExternalBodyTarget::kErrorBody: {
      bytes_received_ += static_cast<int64_t>(n);
      // The inner min keeps the unsigned subtraction from wrapping. With 16000 bytes held and 1000
      // arriving, room is 384: 384 are appended, yet 1000 are reported as taken so that the
      // transfer goes on.
      const size_t room = kMaxErrorBodyBytes - std::min(kMaxErrorBodyBytes, error_body_.size());
      error_body_.append(piece, std::min(room, n));
      return n;
    }
    case ExternalBodyTarget::kView:
      break;
  }
  bytes_received_ += static_cast<int64_t>(n);
  // The view allows writes only inside it: a body longer than the range loses its surplus.
  const int64_t fits =
      std::min<int64_t>(static_cast<int64_t>(n), destination_->size() - bytes_written_);
  if (fits > 0) {
    BufferView buffer = destination_->AllocateOrGetRange(bytes_written_, fits);
    buffer.CopyIn(Range(0, fits), piece);
    destination_->Add(bytes_written_, buffer);
    if (first_data_ == nullptr) first_data_ = buffer.data();
    // Advanced last, because the allocation and Add above both need the offset at which this piece
    // starts.
    bytes_written_ += fits;
  }
  return n;
}

size_t ExternalHeaderCollector::Write(char* line, size_t size, size_t count, void* collector) {
  const size_t n = size * count;
  static_cast<ExternalHeaderCollector*>(collector)->AddLine(std::string_view(line, n));
  return n;
}

void ExternalHeaderCollector::AddLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers_.clear();
    return;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is dropped here.
  if (colon == std::string_view::npos || headers_.size() >= kMaxHeaders) return;
  std::string name(line.substr(0, colon));
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // emplace leaves an existing entry alone, which makes the first of two equal names count.
  headers_.emplace(std::move(name), std::string(line.substr(colon + 1)));
}

std::optional<std::string> ExternalHeaderCollector::Find(std::string_view lower_case_name) const {
  const auto it = headers_.find(lower_case_name);
  if (it == headers_.end()) return std::nullopt;
  // Values are stored untrimmed, so headers() shows them with blanks and line end; trimming
  // happens at lookup.
  return std::string(TrimHeaderValue(it->second));
}

std::optional<int64_t> ParseContentLength(std::string_view value) {
  return ParseDecimal(TrimHeaderValue(value));
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = TrimHeaderValue(value);
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const std::optional<int64_t> first = ParseDecimal(value.substr(0, dash));
  const std::optional<int64_t> last = ParseDecimal(value.substr(dash + 1, slash - dash - 1));
  const std::string_view total = value.substr(slash + 1);
  if (!first || !last || *last < *first) return std::nullopt;
  if (total != "*" && !ParseDecimal(total)) return std::nullopt;
  return ContentRange{*first, *last};
}

std::string UrlForDisplay(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme_end = url.find("://");
  const size_t authority_begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t authority_end = std::min(url.find('/', authority_begin), url.size());
  const size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority_begin) return std::string(url);
  return std::string(url.substr(0, authority_begin)) + std::string(url.substr(at + 1));
}

}  // namespace kelvane
