/*
 * Periodically scans a directory for .dmp files, publishes their counts and sends recent ones to
 * an S3-style store as a signed multipart form. The constructor checks the configuration and
 * schedules a timer; each firing starts a scan on the executor unless one is still running, and
 * the scan passes each dump through HandleEntry to UploadMinidump. A sent dump is renamed to end
 * in .processed, which keeps later scans from picking it up. The stop flag, guarded by mutex_, and
 * the count of running scans let the destructor interrupt a transfer and wait until no task uses
 * the object.
 */
#include "util/minidump_upload.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/base64.h"
#include "base/process_util.h"
#include "base/string_util.h"
#include "base/version.h"
#include "file/http_client_state.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "tasks/task.h"
#include "threads/registered_timer.h"
#include "threads/thread_pool_executor.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/break_pad.h"
#include "util/dump_directory.h"
#include "util/logging.h"
#include "util/minidump_writer.h"

namespace kelvane {

namespace {

constexpr char kDisableUploadVariable[] = "KELVANE_DISABLE_MINIDUMP_UPLOAD";
constexpr char kMinidumpCheckName[] = "BreakPad::MinidumpCheckRunner";
// The first check comes 5 minutes after construction, later ones about every 30 minutes.
constexpr int64_t kFirstMinidumpCheckMs = 300000;
constexpr int64_t kMinidumpCheckPeriodMs = 1800000;
constexpr int64_t kMinMinidumpAgeSeconds = 300;
// Width of the accepted age range, measured from the minimum age: dumps from 300 to 2592000
// seconds old, which is 30 days, are considered.
constexpr uint64_t kMinidumpAgeWindowSeconds = 2592000 - 300;
constexpr int64_t kUploadPolicyLifetimeSeconds = 15 * 60;
constexpr size_t kMaxCredentialsFileBytes = 4096;
constexpr size_t kMaxCredentialWordBytes = 128;
// Longest single wait inside a transfer, and so roughly how long a shutdown can go unnoticed
// there.
constexpr int kUploadWaitMs = 100;

constexpr char kUploadRegion[] = "eu-central-1";
constexpr char kUploadService[] = "s3";
constexpr char kUploadScopeTerminator[] = "aws4_request";
constexpr char kUploadAlgorithm[] = "AWS4-HMAC-SHA256";
// The ACL, the encryption and the algorithm name are written both into the signed policy and into
// the form. The store compares the two, so each pair must come from the same constant.
constexpr char kUploadAcl[] = "bucket-owner-full-control";
constexpr char kUploadEncryption[] = "AES256";
constexpr char kUploadContentType[] = "application/octet-stream";

// Binding these references builds the metrics during static initialization instead of at the first
// scan or the first failure.
[[maybe_unused]] GaugeMetric& kMinidumpsDetectedAtLoad = MinidumpsDetectedMetric();
[[maybe_unused]] GaugeMetric& kMinidumpsDetectedTotalAtLoad = MinidumpsDetectedTotalMetric();
[[maybe_unused]] CounterMetric& kMinidumpUploadFailedAtLoad = MinidumpUploadFailedMetric();

// The text from the last '.' of `name`; empty without one.
std::string MinidumpNameExtension(const std::string& name) {
  // "a.dmp.processed" yields ".processed", so a dump that was sent no longer matches ".dmp".
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string QuotedMinidumpPath(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    // Quotes and backslashes are escaped so that the end of the path stays unambiguous in the log
    // line.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

bool IsHttpsUrl(const std::string& url) {
  static constexpr char kScheme[] = "https://";
  constexpr size_t kSchemeLength = sizeof(kScheme) - 1;
  if (url.size() <= kSchemeLength) return false;
  for (size_t i = 0; i < kSchemeLength; ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return true;
}

// The key id must be purely alphanumeric: it is joined with '/' into the credential scope, where a
// slash of its own would shift the parts. The secret may also hold the Base64 characters '+', '/'
// and '='.
bool IsCredentialWord(const std::string& word, bool secret) {
  if (word.empty() || word.size() > kMaxCredentialWordBytes) return false;
  for (char c : word) {
    const bool alphanumeric =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alphanumeric && !(secret && (c == '+' || c == '/' || c == '='))) return false;
  }
  return true;
}

void WipeString(std::string* text) {
  // OPENSSL_cleanse is not optimized away as a plain memset before clear() could be. It covers
  // size() bytes, so text cut off by an earlier resize must be wiped before that resize.
  if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
  text->clear();
}

// Returns the 32 raw digest bytes, not hex, because the result serves as the key of the next HMAC
// in the chain. Throws when OpenSSL reports a failure.
std::string HmacSha256(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
           &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  std::string result(reinterpret_cast<const char*>(digest), length);
  // The digest may itself be a signing key, so the stack copy is wiped as well.
  OPENSSL_cleanse(digest, sizeof(digest));
  return result;
}

// The file part's bytes, read from the locked descriptor, never reopened by path.
struct MinidumpUploadSource {
  // Borrowed: HandleEntry owns the descriptor, and it must stay open until the transfer is over.
  int fd = -1;
  uint64_t size = 0;
  // Never larger than `size`: reads advance it by at most what is left and seeks beyond `size` are
  // refused. The subtraction in the read callback relies on this.
  uint64_t offset = 0;
};

// Fills the buffer as far as the announced size allows. With size 100000, offset 65536 and a
// 65536-byte buffer it delivers 34464 bytes; the next call has nothing left and returns 0, which
// libcurl takes as the end of the data.
size_t ReadMinidumpForUpload(char* buffer, size_t size, size_t items, void* argument) {
  auto* source = static_cast<MinidumpUploadSource*>(argument);
  const uint64_t wanted = std::min<uint64_t>(uint64_t{size} * items, source->size - source->offset);
  size_t done = 0;
  while (done < wanted) {
    const ssize_t n =
        pread(source->fd, buffer + done, wanted - done, static_cast<off_t>(source->offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank would leave the part shorter than announced.
    if (n <= 0) return CURL_READFUNC_ABORT;
    done += static_cast<size_t>(n);
  }
  source->offset += done;
  return done;
}

// libcurl calls this to rewind the part when it has to send the body again. Since reads use pread
// at `offset`, changing that number is all a seek needs.
int SeekMinidumpForUpload(void* argument, curl_off_t offset, int origin) {
  auto* source = static_cast<MinidumpUploadSource*>(argument);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > source->size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  source->offset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The store's answer body is not ours to print.
size_t DiscardUploadResponse(char*, size_t size, size_t items, void*) { return size * items; }

void AddFormField(curl_mime* form, const char* name, const std::string& value) {
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, name);
  // libcurl copies the name and the data, so callers may pass temporaries. The explicit size keeps
  // it from depending on a terminator.
  curl_mime_data(part, value.data(), value.size());
}

// Closes a descriptor at the end of a scope.
class ScopedMinidumpFd {
 public:
  explicit ScopedMinidumpFd(int fd) : fd_(fd) {}
  ~ScopedMinidumpFd() {
    // A failed open is stored as a negative number and must not reach close().
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same number twice, possibly hitting a descriptor opened in between.
  ScopedMinidumpFd(const ScopedMinidumpFd&) = delete;
  ScopedMinidumpFd& operator=(const ScopedMinidumpFd&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

}  // namespace

GaugeMetric& MinidumpsDetectedMetric() {
  // Built once on first use and deliberately not deleted, so the reference stays valid even while
  // other static objects are being destroyed. The two metrics below work the same way.
  static GaugeMetric* const metric = new GaugeMetric(
      "/client/minidumps/detected", "Number of minidump files detected, refreshed in an interval.");
  return *metric;
}

GaugeMetric& MinidumpsDetectedTotalMetric() {
  static GaugeMetric* const metric = new GaugeMetric(
      "/client/minidumps/detected_total",
      "Total number of minidump files detected including already uploaded, refreshed in an "
      "interval.");
  return *metric;
}

CounterMetric& MinidumpUploadFailedMetric() {
  static CounterMetric* const metric = new CounterMetric(
      "/client/minidumps/upload_failed", "Nr of times a minidump could not be uploaded");
  return *metric;
}

UploadCredentials::~UploadCredentials() {
  WipeString(&access_key_id);
  WipeString(&secret_access_key);
}

UploadCredentials::UploadCredentials(UploadCredentials&& other) noexcept
    : access_key_id(std::move(other.access_key_id)),
      secret_access_key(std::move(other.secret_access_key)) {
  WipeString(&other.access_key_id);
  WipeString(&other.secret_access_key);
}

UploadCredentials& UploadCredentials::operator=(UploadCredentials&& other) noexcept {
  // Without this test a self-move would wipe the very values it should keep.
  if (this != &other) {
    // The old values are wiped first, because assigning over them could release their buffers with
    // the secret still inside.
    WipeString(&access_key_id);
    WipeString(&secret_access_key);
    access_key_id = std::move(other.access_key_id);
    secret_access_key = std::move(other.secret_access_key);
    WipeString(&other.access_key_id);
    WipeString(&other.secret_access_key);
  }
  return *this;
}

// Accepts exactly two words separated by blanks or line breaks, the key id first. Fewer words, a
// third one or a forbidden character gives nullopt, and each way out wipes the temporary copies.
std::optional<UploadCredentials> ParseUploadCredentials(const std::string& text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string words[2];
  size_t count = 0;
  size_t position = 0;
  while (position < text.size()) {
    while (position < text.size() && is_space(text[position])) ++position;
    if (position == text.size()) break;
    const size_t start = position;
    while (position < text.size() && !is_space(text[position])) ++position;
    if (count == 2) {
      WipeString(&words[0]);
      WipeString(&words[1]);
      return std::nullopt;
    }
    words[count++].assign(text, start, position - start);
  }
  std::optional<UploadCredentials> credentials;
  if (count == 2 && IsCredentialWord(words[0], false) && IsCredentialWord(words[1], true)) {
    credentials.emplace();
    credentials->access_key_id = words[0];
    credentials->secret_access_key = words[1];
  }
  WipeString(&words[0]);
  WipeString(&words[1]);
  return credentials;
}

std::optional<UploadCredentials> LoadUploadCredentials(const std::string& path,
                                                       std::string* error) {
  if (path.empty()) {
    *error = "no credentials file is configured";
    return std::nullopt;
  }
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO. The checks below use the descriptor, so they apply to the very file
  // that is read.
  const ScopedMinidumpFd fd(
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    *error = "cannot open the credentials file " + path + ": " + ErrnoToString(errno);
    return std::nullopt;
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
      (status.st_mode & 077) != 0) {
    *error = "the credentials file " + path +
             " must be a regular file owned by this user that group and others cannot access";
    return std::nullopt;
  }
  if (static_cast<uint64_t>(status.st_size) > kMaxCredentialsFileBytes) {
    *error = "the credentials file " + path + " is larger than " +
             std::to_string(kMaxCredentialsFileBytes) + " bytes";
    return std::nullopt;
  }
  // One byte more than the limit, so a file that grew after the fstat shows up as length 4097 and
  // is not parsed.
  std::string text(kMaxCredentialsFileBytes + 1, '\0');
  size_t length = 0;
  // read() may return less than asked for, so it is repeated until end of file or a full buffer.
  while (length < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read the credentials file " + path + ": " + ErrnoToString(errno);
      WipeString(&text);
      return std::nullopt;
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  std::optional<UploadCredentials> credentials;
  if (length <= kMaxCredentialsFileBytes) {
    // Cut in place: a copy of the secret would be left unwiped.
    OPENSSL_cleanse(text.data() + length, text.size() - length);
    text.resize(length);
    credentials = ParseUploadCredentials(text);
  }
  WipeString(&text);
  if (!credentials) {
    *error =
        "the credentials file " + path + " does not hold an access key id and a secret access key";
  }
  return credentials;
}

// Counts by name alone, whatever kind of entry it is. A directory that is missing or unreadable
// makes the iterator throw filesystem_error, which CheckForMinidumps catches.
int64_t CountFilesWithExtension(const std::string& directory, const std::string& extension) {
  int64_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (MinidumpNameExtension(entry.path().filename().string()) == extension) ++count;
  }
  return count;
}

// Chains HMACs in the fixed order of AWS Signature Version 4: date, region, service, terminator,
// each result keying the next. Every intermediate is wiped after use, since the signing key can be
// derived from any of them.
std::string DeriveAws4SigningKey(const std::string& secret_access_key,
                                 const std::string& date_stamp, const std::string& region,
                                 const std::string& service) {
  std::string key = "AWS4" + secret_access_key;
  std::string date_key = HmacSha256(key, date_stamp);
  WipeString(&key);
  std::string region_key = HmacSha256(date_key, region);
  WipeString(&date_key);
  std::string service_key = HmacSha256(region_key, service);
  WipeString(&region_key);
  std::string signing_key = HmacSha256(service_key, kUploadScopeTerminator);
  WipeString(&service_key);
  return signing_key;
}

// For a form upload the string to sign is the Base64 policy itself, not a canonical request.
std::string ComputeAws4Signature(const std::string& secret_access_key,
                                 const std::string& date_stamp, const std::string& region,
                                 const std::string& string_to_sign) {
  std::string signing_key =
      DeriveAws4SigningKey(secret_access_key, date_stamp, region, kUploadService);
  const std::string signature = HmacSha256(signing_key, string_to_sign);
  WipeString(&signing_key);
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(signature.size() * 2);
  // The bytes are unsigned so that the shift gives an index from 0 to 15; 0xa3 becomes "a3", and
  // the 32 bytes make 64 characters.
  for (unsigned char byte : signature) {
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0xf];
  }
  return hex;
}

std::string BuildMinidumpUploadPolicy(const std::string& bucket, const std::string& credential,
                                      int64_t request_seconds, uint64_t max_file_bytes) {
  // The policy lapses 900 seconds after the request time: one signed at 12:00:00 expires at
  // 12:15:00 UTC.
  const time_t expiration_seconds =
      static_cast<time_t>(request_seconds + kUploadPolicyLifetimeSeconds);
  struct tm utc {};
  gmtime_r(&expiration_seconds, &utc);
  char expiration[64];
  const size_t length = strftime(expiration, sizeof(expiration), "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  // FormatIso8601Basic is given nanoseconds, hence the factor.
  const std::string amz_date = FormatIso8601Basic(request_seconds * 1000000000);
  std::string policy;
  policy += "{ \"expiration\": \"" + std::string(expiration, length) + "\",\n";
  policy += "  \"conditions\": [\n";
  policy += "    {\"bucket\": \"" + EscapeJsonString(bucket) + "\"},\n";
  // A starts-with condition on an empty text accepts any value. It must still be listed, because
  // the store rejects form fields that the policy does not mention.
  policy += "    [\"starts-with\", \"$key\", \"\"],\n";
  policy += "    {\"acl\": \"" + std::string(kUploadAcl) + "\"},\n";
  policy += "    {\"x-amz-server-side-encryption\": \"" + std::string(kUploadEncryption) + "\"},\n";
  policy += "    [\"starts-with\", \"$Content-Type\", \"\"],\n";
  policy += "    [\"starts-with\", \"$x-amz-meta-os\", \"\"],\n";
  policy += "    [\"starts-with\", \"$x-amz-meta-version\", \"\"],\n";
  policy += "    [\"starts-with\", \"$x-amz-meta-date\", \"\"],\n";
  policy += "    {\"x-amz-algorithm\": \"" + std::string(kUploadAlgorithm) + "\"},\n";
  policy += "    {\"x-amz-credential\": \"" + EscapeJsonString(credential) + "\"},\n";
  policy += "    {\"x-amz-date\": \"" + amz_date + "\"},\n";
  // The lower bound of 1 makes the store refuse an empty file.
  policy += "    [\"content-length-range\", 1, " + std::to_string(max_file_bytes) + "]\n";
  policy += "]}\n";
  return policy;
}

// Both the size check in HandleEntry and the range in the signed policy use this value, so a dump
// that passes locally is not refused by the store for its size.
uint64_t MaxMinidumpUploadBytes() {
  return MinidumpLimits::FromSettings().max_dump_bytes + kMaxDumpBlockBytes;
}

// Every early return below leaves check_timer_ null, so no scan ever runs and the destructor has
// nothing to cancel. With upload_enabled false the scans still run, but they only count and log.
MinidumpUpload::MinidumpUpload(std::string directory, bool upload_enabled,
                               MinidumpUploadSettings settings)
    : directory_(std::move(directory)),
      settings_(std::move(settings)),
      upload_enabled_(upload_enabled) {
  if (!IsReleaseBuild()) {
    KLOG_INFO << "Minidump upload disabled because this is not an official release: "
              << GetShortVersion();
    return;
  }
  // The mere presence of the variable disables the upload; its value is not looked at.
  if (getenv(kDisableUploadVariable) != nullptr) {
    KLOG_INFO << "Uploading minidumps to Kelvane disabled by environment variable "
              << kDisableUploadVariable;
    return;
  }
  if (directory_.empty()) {
    directory_ = (std::filesystem::path(GetHomeDirectory()) / ".kelvane" / "minidumps").string();
  }
  if (CurlGlobalInitResult() != 0) {
    KLOG_ERROR << "Unable to initialize libcurl, minidump upload is disabled";
    return;
  }
  if (settings_.url.empty()) {
    KLOG_INFO << "Minidump upload to Kelvane disabled: no upload address is configured";
    return;
  }
  // Dumps hold the process's memory: they go nowhere but over verified TLS.
  if (!IsHttpsUrl(settings_.url)) {
    KLOG_ERROR << "Minidump upload to Kelvane disabled: the upload address is not an https URL";
    return;
  }
  if (settings_.bucket.empty()) {
    KLOG_ERROR << "Minidump upload to Kelvane disabled: no bucket is configured";
    return;
  }
  std::string error;
  // Loaded only to report a bad file at startup. The result is a temporary that is destroyed and
  // wiped at once, and each upload reads the file again.
  if (!LoadUploadCredentials(settings_.credentials_file, &error)) {
    KLOG_ERROR << "Minidump upload to Kelvane disabled: " << error;
    return;
  }
  // The callback keeps a bare `this`, which is why the destructor has to cancel the timer before
  // the members go away.
  check_timer_ = std::make_shared<RegisteredTimer>(kMinidumpCheckName, [this] { OnCheckTimer(); });
  GetDefaultTimer()->Schedule(check_timer_, kFirstMinidumpCheckMs);
}

// The order matters. Setting the flag first stops new scans and interrupts a running transfer,
// cancelling then ends the firings, and only after that can the wait for the last scan be final.
MinidumpUpload::~MinidumpUpload() {
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
  }
  // Waits for a callback that is running; a later firing finds the timer cancelled.
  if (check_timer_) check_timer_->Cancel();
  running_checks_.WaitForNoReferences();
}

bool MinidumpUpload::Stopping() {
  MutexLock lock(&mutex_);
  return stopping_;
}

void MinidumpUpload::OnCheckTimer() {
  bool start = false;
  {
    // The destructor's wait sees a scan counted before it set the stop.
    MutexLock lock(&mutex_);
    if (stopping_) return;
    // A scan that outlasts the period is not doubled: this firing starts nothing and merely
    // schedules the next one.
    if (!running_checks_.HasReferences()) {
      running_checks_.Increase();
      start = true;
    }
  }
  if (start) {
    // Started after mutex_ is released, since the scan takes that mutex itself through Stopping().
    StartTask(kMinidumpCheckName, GetDefaultExecutor(), [this] {
      CheckForMinidumps();
      // Must be the task's last use of the object, because the destructor may finish as soon as
      // the count drops.
      running_checks_.Decrease();
    });
  }
  if (Stopping()) return;
  check_timer_->RescheduleWithDefaultJitter(kMinidumpCheckPeriodMs);
}

void MinidumpUpload::CheckForMinidumps() {
  // Declared outside the try block so that the handler can close it.
  DIR* listing = nullptr;
  try {
    // The counts come first, so the gauges are refreshed even when the walk below is refused. With
    // 3 waiting and 5 processed dumps they show 3 and 8.
    const int64_t dumps = CountFilesWithExtension(directory_, ".dmp");
    const int64_t processed = CountFilesWithExtension(directory_, ".processed");
    MinidumpsDetectedMetric().Set(dumps);
    MinidumpsDetectedTotalMetric().Set(dumps + processed);
    const int64_t now_seconds = Clock::Get()->GetRealtimeCoarseSeconds();

    // The entries are handled relative to the checked directory, so a directory swapped
    // in under the same path later is never walked.
    const int directory_fd = OpenPrivateDumpDirectory(directory_.c_str());
    if (directory_fd < 0) {
      // The function returns a negated errno value on failure; -EPERM gets its own wording because
      // here it stands for the ownership and permission rule.
      const std::string reason =
          directory_fd == -EPERM
              ? "it must belong to this user and be writable by nobody else"
              : std::error_code(-directory_fd, std::generic_category()).message();
      KLOG_ERROR << "Cannot check for minidumps: " << directory_ << ": " << reason;
      return;
    }
    // On success the stream owns the descriptor and closedir closes it. On failure it is still
    // ours, and errno is saved before close() can change it.
    listing = fdopendir(directory_fd);
    if (listing == nullptr) {
      const int error = errno;
      close(directory_fd);
      KLOG_ERROR << "Cannot check for minidumps: " << directory_ << ": " << ErrnoToString(error);
      return;
    }
    while (true) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      const dirent* entry = readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) {
          KLOG_ERROR << "Cannot check for minidumps: " << directory_ << ": "
                     << ErrnoToString(errno);
          closedir(listing);
          return;
        }
        break;
      }
      const std::string name = entry->d_name;
      // If the walk meets a dump again under its new name, the extension filter skips it.
      if (MinidumpNameExtension(name) == ".dmp") HandleEntry(dirfd(listing), name, now_seconds);
      if (Stopping()) break;
    }
    closedir(listing);
    // From here on, later scans no longer log the dumps they find. Error exits above skip this
    // line.
    log_found_minidumps_.store(false);
  } catch (const std::filesystem::filesystem_error& error) {
    if (listing != nullptr) closedir(listing);
    KLOG_ERROR << "Cannot check for minidumps: " << error.what();
  }
}

void MinidumpUpload::HandleEntry(int directory_fd, const std::string& name, int64_t now_seconds) {
  // Used for messages, for failed_renames_ and for the object's name. File operations go through
  // directory_fd and `name` instead.
  const std::string path = (std::filesystem::path(directory_) / name).string();
  struct stat status {};
  if (fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    KLOG_INFO << "Failed to scan minidump " << path << " because of " << ErrnoToString(errno);
    return;
  }
  // A link or another user's file would send what it points to: only our own dumps leave.
  const auto is_own_file = [](const struct stat& s) {
    return S_ISREG(s.st_mode) && s.st_uid == geteuid();
  };
  if (!is_own_file(status)) {
    KLOG_INFO << "Skipping minidump " << path << ": not a regular file owned by this user";
    return;
  }
  const int64_t modified_seconds = status.st_mtim.tv_sec;
  const std::string crash_time =
      FormatTimestamp(modified_seconds * 1000000000 + status.st_mtim.tv_nsec);
  const int64_t age = now_seconds - modified_seconds;
  // One unsigned comparison checks both ends. Age 299 gives -1, which wraps to a huge number and
  // is skipped; 300 gives 0 and 2592000 gives 2591700, both accepted; 2592001 is too old. A
  // modification time in the future is skipped like a young file.
  if (static_cast<uint64_t>(age - kMinMinidumpAgeSeconds) > kMinidumpAgeWindowSeconds) return;
  if (Logging::ShouldLogAt(kLogInfo) && log_found_minidumps_.load()) {
    KLOG_INFO << "Found minidump in " << QuotedMinidumpPath(path) << " from former crash at "
              << crash_time;
  }
  if (!upload_enabled_.load()) return;

  const ScopedMinidumpFd fd(
      openat(directory_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    KLOG_INFO << "Could not open minidump " << path;
    return;
  }
  // Does not wait: if another process holds the lock it is probably sending this dump, and the
  // next scan looks again.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    KLOG_INFO << "Could not lock minidump " << path;
    return;
  }
  // What was opened must be what was checked, and still carry the name: another process may
  // have sent and renamed it between our look and our lock.
  struct stat opened {};
  struct stat named {};
  if (fstat(fd.get(), &opened) != 0 || !is_own_file(opened) || opened.st_ino != status.st_ino ||
      opened.st_dev != status.st_dev) {
    KLOG_INFO << "Skipping minidump " << path << ": not a regular file owned by this user";
    return;
  }
  if (fstatat(directory_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
    KLOG_INFO << "Could not lock minidump " << path;
    return;
  }
  // Taken from the locked descriptor, not from the first look, because it becomes the announced
  // length of the file part.
  const uint64_t size = static_cast<uint64_t>(opened.st_size);
  const uint64_t limit = MaxMinidumpUploadBytes();
  if (size > limit) {
    KLOG_INFO << "Skipping minidump " << path << ": larger than " << limit << " bytes";
    return;
  }
  // This dump was already sent but could not be renamed; without the check every scan would send
  // it again.
  if (failed_renames_.contains(path)) return;
  // After a failure the name stays unchanged, so later scans retry until the dump leaves the age
  // window.
  if (!UploadMinidump(path, crash_time, fd.get(), size)) return;
  KLOG_INFO << "Uploaded minidump " << path << " to Kelvane.";
  const std::string processed_name = name + ".processed";
  const std::string processed_path = path + ".processed";
  if (renameat(directory_fd, name.c_str(), directory_fd, processed_name.c_str()) != 0) {
    // Saved first, since the insert may allocate and change errno.
    const int error = errno;
    failed_renames_.insert(path);
    KLOG_ERROR << "Failed to rename minidump " << path << "to " << processed_path << ": "
               << ErrnoToString(error) << ". This will cause the file to be uploaded again if "
               << "client is restarted";
  }
  // The lock goes with the descriptor, after the rename.
}

// Returns true only if the transfer completed and the store did not answer with anything but 204.
// The caller renames the file on true, so a false success would lose the dump for later scans.
bool MinidumpUpload::UploadMinidump(const std::string& path, const std::string& crash_time, int fd,
                                    uint64_t size) {
  std::string error;
  // Read for each upload, so replaced credentials take effect without a restart.
  std::optional<UploadCredentials> credentials =
      LoadUploadCredentials(settings_.credentials_file, &error);
  if (!credentials) {
    KLOG_ERROR << "Minidump upload to Kelvane failed: " << error;
    return false;
  }
  // The clock is read once: the form's date, the credential scope, the signing key and the policy
  // must all agree, even around midnight.
  const int64_t request_seconds = Clock::Get()->GetRealtimeNanos() / 1000000000;
  const std::string amz_date = FormatIso8601Basic(request_seconds * 1000000000);
  // The first eight characters of the basic ISO form are the YYYYMMDD day.
  const std::string date_stamp = amz_date.substr(0, 8);
  const std::string credential = credentials->access_key_id + "/" + date_stamp + "/" +
                                 kUploadRegion + "/" + kUploadService + "/" +
                                 kUploadScopeTerminator;
  const std::string policy = BuildMinidumpUploadPolicy(settings_.bucket, credential,
                                                       request_seconds, MaxMinidumpUploadBytes());
  // This exact text is both signed and sent as the Policy field; encoding it differently in either
  // place would break the signature.
  const std::string encoded_policy =
      Base64Encode(policy.data(), static_cast<int32_t>(policy.size()));
  const std::string signature = ComputeAws4Signature(credentials->secret_access_key, date_stamp,
                                                     kUploadRegion, encoded_policy);
  // Wipes the secret before the transfer, which may take long; only the signature is needed from
  // here on.
  credentials.reset();
  // Only the bare file name becomes the object key, so the local directory is not sent.
  const std::string key = std::filesystem::path(path).filename().string();

  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    MinidumpUploadFailedMetric().Increment();
    KLOG_WARNING << "Minidump upload to Kelvane failed: "
                 << curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return false;
  }
  curl_mime* form = curl_mime_init(easy);
  AddFormField(form, "key", key);
  AddFormField(form, "acl", kUploadAcl);
  AddFormField(form, "Content-Type", kUploadContentType);
  AddFormField(form, "X-Amz-server-side-encryption", kUploadEncryption);
  AddFormField(form, "X-Amz-Credential", credential);
  AddFormField(form, "X-Amz-Algorithm", kUploadAlgorithm);
  AddFormField(form, "X-Amz-Date", amz_date);
  AddFormField(form, "Policy", encoded_policy);
  AddFormField(form, "X-Amz-Signature", signature);
  AddFormField(form, "X-Amz-meta-version", GetVersion());
  AddFormField(form, "X-Amz-meta-date", crash_time);
  AddFormField(form, "X-Amz-meta-os", GetOsDescription());
  // libcurl keeps a pointer to this local, so it must live until the handles are cleaned up below.
  MinidumpUploadSource source{fd, size, 0};
  // The file has to be the last part, because the store ignores form fields that follow it.
  curl_mimepart* file_part = curl_mime_addpart(form);
  curl_mime_name(file_part, "file");
  curl_mime_filename(file_part, key.c_str());
  curl_mime_type(file_part, kUploadContentType);
  // No free callback is given, since the descriptor belongs to the caller.
  curl_mime_data_cb(file_part, static_cast<curl_off_t>(size), ReadMinidumpForUpload,
                    SeekMinidumpForUpload, nullptr, &source);

  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_HEADER, 0L);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with many
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, settings_.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect is not followed; its 3xx code ends up as a failure in the check at the end.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to carry the host's name, in addition to the chain check
  // above.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardUploadResponse);
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);

  // The multi interface returns control between steps, so the loop can notice a shutdown;
  // curl_easy_perform would block until the end.
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    curl_easy_cleanup(easy);
    curl_mime_free(form);
    MinidumpUploadFailedMetric().Increment();
    KLOG_WARNING << "Minidump upload to Kelvane failed: "
                 << curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return false;
  }
  curl_multi_add_handle(multi, easy);
  int running = 0;
  while (true) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      KLOG_INFO << "Minidump upload to Kelvane failed on transfer";
      break;
    }
    // No running transfer means finished, successfully or not; the message read after the loop
    // tells which.
    if (running == 0) break;
    // Waits the whole time also when libcurl has no descriptor to wait on: no idle spinning.
    if (curl_multi_poll(multi, nullptr, 0, kUploadWaitMs, nullptr) != CURLM_OK) {
      KLOG_INFO << "Minidump upload to Kelvane failed on transfer";
      break;
    }
    if (Stopping()) {
      KLOG_INFO << "Interrupting Minidump upload through client shutdown.";
      break;
    }
  }

  bool done_ok = false;
  int messages = 0;
  // Null when the loop was left before the transfer ended. Such an interruption is logged but does
  // not count as a failed upload.
  const CURLMsg* message = curl_multi_info_read(multi, &messages);
  if (message != nullptr && message->msg == CURLMSG_DONE) {
    if (message->data.result == CURLE_OK) {
      done_ok = true;
    } else {
      MinidumpUploadFailedMetric().Increment();
      KLOG_WARNING << "Minidump upload to Kelvane failed: "
                   << curl_easy_strerror(message->data.result);
    }
  } else {
    KLOG_INFO << "Minidump upload to Kelvane was interrupted.";
  }
  // The message must not be used after this call, which is why its result was evaluated above. The
  // response code is then read before the easy handle is gone, and the form is freed last because
  // the handle refers to it.
  curl_multi_remove_handle(multi, easy);
  long response_code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response_code);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_mime_free(form);
  // An HTTP error is still CURLE_OK to libcurl, so a 403 arrives here with done_ok true and is
  // turned into a failure. 204 is the store's usual answer to a form upload; 0 means no response
  // came, and done_ok decides.
  if (response_code != 204 && response_code != 0) {
    KLOG_WARNING << "Minidump upload to Kelvane failed with HTTP code " << response_code;
    return false;
  }
  return done_ok;
}

}  // namespace kelvane
