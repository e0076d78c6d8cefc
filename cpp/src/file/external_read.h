// The pieces of one HTTP range read from an external location that stand apart from the
// request: the body sink that writes response bytes straight into the caller's read result,
// the collector of the response headers, the parsers of the header values the read relies
// on, the parser of the XML error body of an object store, and the display form of a URL.
// Sinks and collectors belong to one transfer on one thread; the free functions are
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

class ReadResultView;

// The "Code" and "Message" texts of an object store's <Error> document.
struct ExternalErrorDetails {
  std::string code;
  std::string message;
};

// Bodies with more tags than this are not parsed (xml_parser_error).
inline constexpr int64_t kMaxErrorBodyTags = 256;

// Reads the whole stream as XML and returns the texts at "Error.Code" and "Error.Message".
// Throws boost::property_tree::xml_parser_error for text that is not XML or has more than
// kMaxErrorBodyTags tags and boost::property_tree::ptree_bad_path when either element is
// missing.
ExternalErrorDetails ParseExternalErrorBody(std::istream& body);

// Where the bytes of a response body go.
enum class ExternalBodyTarget {
  kView,       // into the destination view, cut at its size
  kErrorBody,  // kept as an error document (cut at kMaxErrorBodyBytes)
  kRefuse,     // the transfer is stopped (the write callback reports a write error)
};

// The body sink of one transfer (the libcurl write function with the sink as its data).
class ExternalReadSink {
 public:
  // Error bodies beyond this are not kept: object stores' error documents are small.
  static constexpr size_t kMaxErrorBodyBytes = 16 * 1024;

  // Asked once, when the first piece of the body arrives (the headers are complete then).
  using TargetChooser = std::function<ExternalBodyTarget()>;

  // `destination` is not owned and must outlive the sink; without a chooser the body goes
  // into the view.
  explicit ExternalReadSink(ReadResultView* destination, TargetChooser chooser = {});

  // The write callback: (piece, element size, element count, sink). Returns the bytes
  // taken: all of them, except 0 when the body is refused.
  static size_t Write(char* piece, size_t size, size_t count, void* sink);

  // Body bytes placed into the view (at most its size).
  int64_t bytes_written() const { return bytes_written_; }
  // Every body byte that arrived, also those dropped past the view's end.
  int64_t bytes_received() const { return bytes_received_; }
  // The first byte of the first piece placed into the view; null until one is.
  const uint8_t* first_data() const { return first_data_; }
  const std::string& error_body() const { return error_body_; }
  bool refused() const { return target_ == ExternalBodyTarget::kRefuse; }

 private:
  size_t Take(const char* piece, size_t n);

  ReadResultView* const destination_;
  TargetChooser chooser_;
  std::optional<ExternalBodyTarget> target_;
  int64_t bytes_written_ = 0;
  int64_t bytes_received_ = 0;
  const uint8_t* first_data_ = nullptr;
  std::string error_body_;
};

// The header collector of one transfer (the libcurl header function with the collector as its
// data). A status line starts a new response (after an interim one) and forgets the headers
// before it; a line with ':' is split at the first one into a name, kept in lower case, and
// the value after it (blanks and line end included); of two headers with one name the first
// counts. Every line is reported as consumed.
class ExternalHeaderCollector {
 public:
  // Headers beyond these limits are ignored: a peer must not grow our memory without bound.
  static constexpr size_t kMaxHeaders = 256;

  static size_t Write(char* line, size_t size, size_t count, void* collector);
  void AddLine(std::string_view line);

  // The value of the header `lower_case_name` with blanks and line end trimmed; nullopt when
  // absent.
  std::optional<std::string> Find(std::string_view lower_case_name) const;
  const std::map<std::string, std::string, std::less<>>& headers() const { return headers_; }

 private:
  std::map<std::string, std::string, std::less<>> headers_;
};

// A Content-Length value (blanks around it allowed): nullopt unless it is decimal digits only
// and fits an int64.
std::optional<int64_t> ParseContentLength(std::string_view value);

// The byte range of a Content-Range value "bytes first-last/total" (total may be "*"):
// {first, last}; nullopt for any other text or last < first.
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

// The URL as it may appear in logs, texts, metrics and pages: without user information,
// query and fragment, which carry a signed URL's secrets.
std::string UrlForDisplay(std::string_view url);

}  // namespace kelvane
