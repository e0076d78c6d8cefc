/*
 * Serves reads of a file whose bytes lie at an external HTTP location, with one ranged libcurl
 * request per attempt, and answers writes, repairs and rebuilds with ENXIO. OpenWithPrefetch comes
 * first: it checks libcurl, passes the open response to the credentials holder and lets Reopen
 * record the size that Read checks ranges against. Read then loops over ReadFromExternalLocation,
 * whose result steers it: a byte count ends the loop, -1 means pause and try again, and an
 * exception ends the read for good. The size is guarded by size_mutex_, and the process-wide CA
 * path by a mutex of its own.
 */
#include "file/cloud_file.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <utility>

#include "base/kelvane_exception.h"
#include "cache/read_result.h"
#include "file/external_read.h"
#include "file/file_options.h"
#include "file/http_client_state.h"
#include "io/credentials_holder.h"
#include "metrics/qualified_metric.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

// Read afresh for each attempt, and applied both to the request and to the redirect protocols.
GlobalConstant<bool> kExternalLocationAllowHttp(
    "external_location_allow_http", false,
    "Allow reading files at external locations over plain HTTP (HTTPS only when off)");
// The type is long because the value goes unconverted into curl_easy_setopt, which is variadic and
// reads a long for this option.
GlobalConstant<long> kExternalLocationConnectTimeoutMs(
    "external_location_connect_timeout_ms", 10000,
    "Time allowed to connect to an external location before the read is retried");
// Works together with the limit of 1 byte per second set for each transfer. It bounds a stall, not
// the whole transfer: a slow answer that keeps delivering is left running.
GlobalConstant<long> kExternalLocationLowSpeedTimeS(
    "external_location_low_speed_time_s", 30,
    "Seconds without any data from an external location after which the read is retried");

namespace {

constexpr char kStubText[] = "Operation is not available for file stub";
constexpr double kFirstPauseS = 1.0;
constexpr double kPauseGrowth = 1.5;
constexpr double kMaxPauseS = 60.0;
// Pauses are cut into slices so that an interrupted caller leaves soon.
constexpr int64_t kPauseSliceMs = 100;
// Texts from the peer are cut to this in logs and exception texts.
constexpr size_t kMaxPeerTextBytes = 256;

// Being noreturn, it lets the stubs below that have a return type end without a return statement.
[[noreturn]] void ThrowStub() { throw PosixErrorException(ENXIO, kStubText); }

// Allocated once and never freed, so threads still reading while the process exits do not meet a
// destroyed mutex. CaFile() follows the same pattern, and its callers must hold this mutex.
Mutex& CaFileMutex() {
  static Mutex* const mutex = new Mutex();
  return *mutex;
}

std::string& CaFile() {
  static std::string* const path = new std::string();
  return *path;
}

std::string PeerText(const std::string& text) { return text.substr(0, kMaxPeerTextBytes); }

// " error code: <code> message: <message>" from an error document, or nothing.
std::string ErrorDetailsText(const ExternalReadSink& sink) {
  // An empty body is normal for many error answers and adds nothing to the message.
  if (sink.error_body().empty()) return "";
  try {
    std::istringstream body(sink.error_body());
    const ExternalErrorDetails details = ParseExternalErrorBody(body);
    return " error code: " + PeerText(details.code) + " message: " + PeerText(details.message);
  } catch (const std::exception&) {
    // The details are an extra. A body that does not parse must not replace the HTTP status error
    // that the caller is about to report.
    return "";
  }
}

// Whether a 200 or 206 answer carries the bytes that start at the range's offset: a 200 is
// the whole object, so only a read from 0 may use it.
bool BodyStartsAtOffset(long status, const ExternalHeaderCollector& headers, const Range& range) {
  // For example, a 200 to a read from 4096 begins with byte 0 of the object, and storing it would
  // put the wrong bytes at the caller's offset.
  if (status == 200) return range.Begin() == 0;
  if (status != 206) return false;
  const std::optional<std::string> value = headers.Find("content-range");
  if (!value) return false;
  const std::optional<ContentRange> content_range = ParseContentRange(*value);
  // Compares the start alone. For a read from 100, "bytes 100-149/150" is accepted even if more
  // was asked for, and the caller fills the rest with zeros; "bytes 0-149/150" is turned down.
  return content_range && content_range->first == range.Begin();
}

// libcurl calls this during the transfer, and a non-zero result aborts it with
// CURLE_ABORTED_BY_CALLBACK. That is how an interrupt ends a request already under way;
// ReadFromExternalLocation turns it into EINTR.
int ProgressCallback(void* /*data*/, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return IsCurrentOperationInterrupted() ? 1 : 0;
}

}  // namespace

// The parameters are moved from, so both qualifiers are built from the members. This relies on
// location_id_ and bucket_url_ being declared before them in the class, since members are
// initialised in declaration order. The holder is used without a null check, so it must not be
// null.
CloudFile::CloudFile(std::string global_file_id, std::string location_id,
                     std::string bucket_url, CredentialsHolder* credentials_holder)
    : global_file_id_(std::move(global_file_id)),
      location_id_(std::move(location_id)),
      bucket_url_(std::move(bucket_url)),
      credentials_holder_(credentials_holder),
      location_qualifier_("external-location-id=" + SanitizeQualifierValue(location_id_)),
      url_qualifier_("url=" + SanitizeQualifierValue(UrlForDisplay(bucket_url_))) {}

// Affects every CloudFile in the process from its next attempt on. An empty path means that no CA
// file is passed to libcurl.
void CloudFile::SetCaFileForTesting(const std::string& path) {
  MutexLock lock(&CaFileMutex());
  CaFile() = path;
}

// The libcurl check stands first, so a failed initialisation leaves credentials and size
// untouched. The preopen callback runs synchronously, after both have been updated.
void CloudFile::OpenWithPrefetch(uint32_t open_flags, const pbrpc::openResponse& open_response,
                                 bool /*may_retry_open*/,
                                 const std::shared_ptr<OpenFileInfo>& open_file_info,
                                 bool preopen_prefetch, std::function<void()> preopen_done) {
  const int init_result = CurlGlobalInitResult();
  if (init_result != 0) {
    KLOG_ERROR << "Unable to initialize libcurl with error code " << init_result;
    throw PosixErrorException(ENXIO, "Curl cannot be initialized, so cannot read external file");
  }
  credentials_holder_->UpdateFromOpenResponse(open_response);
  Reopen(open_flags, open_response, FileSizeRecord(), open_file_info);
  // Nothing is prefetched from an external location; the waiter must not wait for ever.
  if (preopen_prefetch && preopen_done) preopen_done();
}

// Takes nothing but the logical size from the response; the size record passed in is ignored,
// which is why OpenWithPrefetch can hand over an empty one.
void CloudFile::Reopen(uint32_t /*open_flags*/, const pbrpc::openResponse& open_response,
                       const FileSizeRecord& /*file_size_record*/,
                       const std::shared_ptr<OpenFileInfo>& /*open_file_info*/) {
  MutexLock lock(&size_mutex_);
  file_size_record_.set_logical_size_in_bytes(open_response.stat().posix_attrs().size());
}

FileSizeRecord CloudFile::GetFileSizeRecord() {
  MutexLock lock(&size_mutex_);
  return file_size_record_;
}

// Returns the bytes received into the view, not counting zeros added behind them. The callback
// gets the same number and runs on this thread before the return; when the read ends in an
// exception it is not called.
int32_t CloudFile::Read(ReadResultView* view, const Range& range, bool /*direct*/,
                        const FileIoCallback& callback, uint64_t /*stream_id*/,
                        BlockMarkerView* /*block_marker*/) {
  // Copied under the lock and then used without it, so a read that retries for minutes does not
  // block Reopen. A size change during the read does not affect it.
  int64_t size = 0;
  {
    MutexLock lock(&size_mutex_);
    size = file_size_record_.logical_size_in_bytes();
  }
  int32_t result = 0;
  // An empty range, a negative start or a start at or past the end gives 0 without a request. With
  // size 1000, a read from 1000 returns 0, while one from 990 for 100 bytes is sent as it is.
  if (range.size() > 0 && range.Begin() >= 0 && range.Begin() < size) {
    const bool interactive = GetCurrentRpcRetryMode() == kRetryInteractive;
    // Lives across the attempts, so a second 403 ends the read even if other failures came in
    // between.
    bool forbidden_seen = false;
    double pause_s = kFirstPauseS;
    // Without interactive mode there is no limit on attempts: the loop then ends by success, by an
    // interrupt or by an exception for a final error.
    for (int32_t attempt = 0;; ++attempt) {
      if (IsCurrentOperationInterrupted()) ThrowInterrupted();
      result = ReadFromExternalLocation(view, range, attempt, &forbidden_seen);
      if (result >= 0) break;
      // Attempts count from 0, so the first try comes on top of the retries: with
      // kInteractiveRetries = N, the read gives up after N + 1 attempts.
      if (interactive && attempt >= kInteractiveRetries) {
        throw PosixErrorException(EIO, "Giving up reading " + global_file_id_ +
                                           " from external location after " +
                                           std::to_string(attempt + 1) + " attempts");
      }
      // The cast drops the fraction, while pause_s itself keeps it for the growth. The pauses are
      // thus 1, 1, 2, 3, 5, 7, 11 seconds and so on (from 1, 1.5, 2.25, 3.375, ...) until they
      // stay at 60.
      PauseBeforeRetry(static_cast<int64_t>(pause_s));
      pause_s = std::min(pause_s * kPauseGrowth, kMaxPauseS);
    }
  }
  if (callback) callback(result);
  return result;
}

// One second becomes ten slices of 100 ms with an interrupt check before each, so a caller waits
// about one slice, not up to a minute, to get away.
void CloudFile::PauseBeforeRetry(int64_t seconds) {
  for (int64_t waited_ms = 0; waited_ms < seconds * 1000; waited_ms += kPauseSliceMs) {
    if (IsCurrentOperationInterrupted()) ThrowInterrupted();
    SleepMillis(kPauseSliceMs);
  }
}

void CloudFile::ThrowInterrupted() {
  throw PosixErrorException(EINTR, "Read of " + global_file_id_ +
                                       " from external location interrupted");
}

// Makes one attempt. Returns the bytes written to the view, or -1 if another attempt may help, and
// throws when it would not. `forbidden_seen` is read and set here but belongs to the caller's
// loop.
int32_t CloudFile::ReadFromExternalLocation(ReadResultView* view, const Range& range,
                                            int32_t attempt, bool* forbidden_seen) {
  ExternalLocationMetrics& metrics = GetExternalLocationMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  CURL* const easy = ThreadEasyHandle();
  if (easy == nullptr) {
    throw PosixErrorException(ENXIO, "Curl cannot be initialized, so cannot read external file");
  }
  // Asked for on every attempt rather than once per read, so that a URL renewed during a pause is
  // picked up by the next attempt.
  const std::string url = credentials_holder_->GetExternalUrl();
  if (url.empty()) {
    throw PosixErrorException(EIO, "No URL of the external location of " + global_file_id_);
  }

  ExternalHeaderCollector headers;
  // The callback picks the target of the body from status and headers. It captures locals by
  // reference, which holds because the transfer runs entirely inside this call.
  ExternalReadSink sink(view, [&]() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 && status != 206) return ExternalBodyTarget::kErrorBody;
    // Bytes of another range, or of an answer that ends in an error, never reach the caller.
    const std::optional<std::string> length = headers.Find("content-length");
    // The length is demanded before any byte is stored, because without it a cut-off body could
    // not be told from a complete one.
    const bool usable = BodyStartsAtOffset(status, headers, range) && length.has_value() &&
                        ParseContentLength(*length).has_value();
    return usable ? ExternalBodyTarget::kView : ExternalBodyTarget::kRefuse;
  });
  // HTTP ranges include both ends: 100 bytes from offset 200 are asked for as "200-299".
  const std::string range_text =
      std::to_string(range.Begin()) + "-" + std::to_string(range.last());
  const char* const protocols = kExternalLocationAllowHttp.Get() ? "http,https" : "https";
  // Copied so that the mutex is not held during the transfer, which would make all external reads
  // wait for each other.
  std::string ca_file;
  {
    MutexLock lock(&CaFileMutex());
    ca_file = CaFile();
  }
  // Every option matters for safety (protocols, verification): one refused ends the read.
  bool options_set = true;
  // After the first refusal the remaining options are skipped and options_set stays false. Values
  // must already have the exact type libcurl expects, hence the L suffixes below.
  auto set = [&](CURLoption option, auto value) {
    options_set = options_set && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_SHARE, ExternalLocationShareHandle());
  set(CURLOPT_RANGE, range_text.c_str());
  set(CURLOPT_WRITEFUNCTION, &ExternalReadSink::Write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  set(CURLOPT_HEADERFUNCTION, &ExternalHeaderCollector::Write);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&headers));
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kExternalLocationConnectTimeoutMs.Get());
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, kExternalLocationLowSpeedTimeS.Get());
  // Signals for name-lookup time-outs would hit whatever thread of the JVM runs.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
  set(CURLOPT_NOPROGRESS, 0L);
  if (!ca_file.empty()) set(CURLOPT_CAINFO, ca_file.c_str());
  if (!options_set) {
    throw PosixErrorException(EIO, "Cannot set up the read of " + global_file_id_ +
                                       " from external location");
  }

  // Blocks until the transfer ends. The sink, the headers and the strings set above must outlive
  // this call.
  const CURLcode code = curl_easy_perform(easy);
  // When the sink refuses the body, libcurl reports a failed write. That is no transport error, so
  // it passes on to the status and header checks below, which throw with the real reason.
  if (code != CURLE_OK && !sink.refused()) {
    // The interrupt has to be tested before the metrics and the retry, or a cancelled read would
    // count as a curl error.
    if (code == CURLE_ABORTED_BY_CALLBACK && IsCurrentOperationInterrupted()) ThrowInterrupted();
    metrics.curl_error_codes.IncrementBy(
        "code=" + std::to_string(static_cast<int>(code)) + "," + location_qualifier_, 1);
    if (code == CURLE_COULDNT_CONNECT) metrics.connect_errors.IncrementBy(location_qualifier_, 1);
    // Failed connections and handshakes get counters of their own but are still retried like other
    // transport errors.
    if (code == CURLE_SSL_CONNECT_ERROR) metrics.ssl_errors.IncrementBy(location_qualifier_, 1);
    // A URL of a refused protocol (file:, plain http:) or a malformed one never becomes
    // readable by retrying.
    if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
      throw PosixErrorException(EIO, "Cannot read " + global_file_id_ +
                                         " from external location: " + curl_easy_strerror(code));
    }
    KLOG_WARNING << "Cannot read " << global_file_id_ << " from external location "
                 << "due to curl error: " << curl_easy_strerror(code)
                 << ". Will retry read again.";
    return -1;
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  metrics.http_status_code.IncrementBy("code=" + std::to_string(status) + "," +
                                           location_qualifier_,
                                       1);
  const std::string status_text = "external file range " + range.ToString() +
                                  " with the http status code: " + std::to_string(status);
  // The first 403 matches none of the throwing branches below and reaches the final return of -1,
  // so Read pauses and tries again with whatever URL the holder then gives.
  if (status == 403) {
    metrics.access_forbidden.IncrementBy(location_qualifier_, 1);
    // A renewed URL may arrive meanwhile; a second refusal is final.
    if (*forbidden_seen) {
      throw PosixErrorException(EIO, "Cannot read " + status_text + ErrorDetailsText(sink));
    }
    *forbidden_seen = true;
  }
  // Stands before the general 4xx branch so that a vanished object is reported as ENOENT and not
  // as EIO.
  if (status == 404) {
    throw PosixErrorException(
        ENOENT, "External object no longer exists on remote location for the file " +
                    global_file_id_);
  }
  if (status == 200 || status == 206) {
    // Repeats the test made for the sink, which could merely stop the transfer; here the mismatch
    // becomes an error that names the range.
    if (!BodyStartsAtOffset(status, headers, range)) {
      throw PosixErrorException(EIO, "External location answered for another range than " +
                                         range.ToString() + " of " + global_file_id_ +
                                         " (http status code " + std::to_string(status) + ")");
    }
    const std::optional<std::string> length_text = headers.Find("content-length");
    if (!length_text) {
      const std::string text =
          "it != response_headers.end() has failed: Response headers should contain "
          "content-length header";
      KLOG_ERROR << "Throwing as " << text;
      throw PosixErrorException(EIO, text);
    }
    const std::optional<int64_t> length = ParseContentLength(*length_text);
    if (!length) {
      throw PosixErrorException(EIO, "Bad content-length header from external location for " +
                                         global_file_id_ + ": " + PeerText(*length_text));
    }
    // If 500 bytes were announced and 300 came, the result is -1. The view may already hold part
    // of the data, and the next attempt asks for the full range again.
    if (*length != sink.bytes_received()) {
      KLOG_WARNING << "Read only partial response from external location"
                   << " (indicated response size: " << *length
                   << " bytes but received only: " << sink.bytes_received()
                   << " bytes). Will retry external location read again.";
      return -1;
    }
    metrics.read_operations.IncrementBy(url_qualifier_, 1);
    const int64_t written = sink.bytes_written();
    // An object shorter than the range leaves a tail in the view that must not stay undefined.
    // With a range of 100 and 40 bytes written, 60 zeros are added at position 40, and the return
    // value is still 40.
    if (written < range.size()) view->AddZeros(written, range.size() - written);
    metrics.bytes_read.IncrementBy(url_qualifier_, written);
    return static_cast<int32_t>(written);
  }
  // CURLOPT_FOLLOWLOCATION is off, so a redirect arrives here as a plain status. Retrying would
  // give the same answer, so it is final.
  if (status >= 300 && status < 400) {
    throw PosixErrorException(EIO, "Cannot read " + status_text + ": redirects are not followed");
  }
  // Client errors such as 400 or 416 would repeat on every try. 408 (timeout) and 429 (too many
  // requests) are temporary, and a 403 that gets this far is the first one.
  if (status >= 400 && status < 500 && status != 403 && status != 408 && status != 429) {
    throw PosixErrorException(EIO, "Cannot read " + status_text + ErrorDetailsText(sink));
  }
  // What is left may pass with time: server errors such as 500 or 503, and the three statuses
  // exempted above.
  KLOG_WARNING << "Cannot read (retry: " << attempt << ") " << status_text
               << ErrorDetailsText(sink);
  return -1;
}

// From here to ReadDirtyAndDiscard every operation throws ENXIO before touching any state or
// callback, so callers need no clean-up after it.
int64_t CloudFile::Write(const char* /*buf*/, const Range& /*range*/, bool /*sync*/,
                         bool /*direct*/, const FileIoCallback& /*callback*/,
                         bool /*deallocate*/, bool /*ignored*/,
                         const std::optional<int64_t>& /*expected_truncate_epoch*/,
                         uint64_t /*stream_id*/) {
  ThrowStub();
}

void CloudFile::Merge(const Range& /*range*/, int64_t /*expected_truncate_epoch*/) { ThrowStub(); }
void CloudFile::Truncate(int64_t /*new_size*/, bool /*clear_special_capabilities*/) {
  ThrowStub();
}
void CloudFile::Truncate(int64_t /*new_size*/, int64_t /*truncate_epoch*/) { ThrowStub(); }
void CloudFile::Sync(bool /*datasync*/) { ThrowStub(); }
void CloudFile::Flush(bool /*report*/) { ThrowStub(); }
void CloudFile::DeleteData() { ThrowStub(); }
void CloudFile::Reconfigure(const pbrpc::openResponse& /*open_response*/) { ThrowStub(); }
void CloudFile::MaybeReconfigure(const pbrpc::FileLayout& /*layout*/) { ThrowStub(); }
void CloudFile::CatchUpAll() { ThrowStub(); }
void CloudFile::CatchUp(int64_t /*offset*/, std::vector<int32_t>* /*report*/) { ThrowStub(); }
void CloudFile::GetRebuildState(int64_t /*segment_start_offset*/,
                                google::protobuf::Message* /*state*/) {
  ThrowStub();
}
void CloudFile::RebuildObject(int64_t /*offset*/, int64_t /*first*/, int64_t /*second*/) {
  ThrowStub();
}
void CloudFile::RebuildStripes(int64_t /*offset*/, int64_t /*stripes*/) { ThrowStub(); }
int64_t CloudFile::ConvertEcEncryption(int64_t /*offset*/) { ThrowStub(); }
void CloudFile::CheckConsistencyAndRepair(int64_t /*segment_start_offset*/) { ThrowStub(); }
void CloudFile::UpdateEcState() { ThrowStub(); }
int64_t CloudFile::SetModificationTime(int64_t /*time_ns*/) { ThrowStub(); }
bool CloudFile::GetClientXattr(const std::string& /*name*/, std::string* /*value*/) {
  ThrowStub();
}
int32_t CloudFile::GetChangedObjects(int64_t* /*file_versions*/, int64_t* /*base_versions*/,
                                     int32_t /*versions_length*/, uint8_t* /*bitmap*/,
                                     int32_t /*bitmap_length*/) {
  ThrowStub();
}
int64_t CloudFile::GetObjectSize() { ThrowStub(); }
int32_t CloudFile::GetNumberOfStripes() { ThrowStub(); }
void CloudFile::ResetDeferredWriteback() { ThrowStub(); }
int64_t CloudFile::ValidateFileSize() { ThrowStub(); }
void CloudFile::Freeze() { ThrowStub(); }
int64_t CloudFile::ReadDirtyAndDiscard(const Range& /*range*/, ReadResultView* /*view*/,
                                       BlockMarker* /*block_marker*/) {
  ThrowStub();
}

std::string CloudFile::GetExternalUrl() { return credentials_holder_->GetExternalUrl(); }

// Goes to the same holder that each attempt asks for its URL, so a read now pausing between
// attempts can go on with the new location.
void CloudFile::SetExternalLocationDetails(const std::string& url, int64_t expiration_ms) {
  credentials_holder_->SetExternalLocation(url, expiration_ms);
}

}  // namespace kelvane
