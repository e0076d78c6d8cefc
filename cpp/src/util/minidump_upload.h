// `MinidumpUpload`: sends the dumps stored in a crash handler's dump directory to the
// crash-report store. A timer on the default wheel starts a scan 5 minutes after construction
// and every 30 minutes after that; a scan publishes how many dumps lie there and posts each
// dump of a past crash (5 minutes to 30 days old) as one signed browser-form upload over TLS,
// then renames it to "<name>.processed". Dumps are locked (flock) while they are sent, so
// processes sharing the directory never send one twice. Embedded in one `BreakPad`; the
// constructor and destructor run on its owner's thread, scans on the default executor.
// All methods are thread-safe. Lock order: `mutex_`, then `running_checks_`'s own lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace kelvane {

class CounterMetric;
class GaugeMetric;
class RegisteredTimer;

// Where dumps go: the store's address, its bucket and the files holding the credentials and
// the CA bundle that verifies the store. All from the client's options.
struct MinidumpUploadSettings {
  std::string url;               // https URL of the bucket; empty: the upload is off
  std::string bucket;            // written into the policy
  std::string credentials_file;  // the access key id and the secret access key
  std::string ca_file;           // optional; libcurl's default CA bundle otherwise
};

// The access key pair of the store. The secret is wiped when the object goes away.
struct UploadCredentials {
  UploadCredentials() = default;
  ~UploadCredentials();
  UploadCredentials(const UploadCredentials&) = delete;
  UploadCredentials& operator=(const UploadCredentials&) = delete;
  UploadCredentials(UploadCredentials&& other) noexcept;
  UploadCredentials& operator=(UploadCredentials&& other) noexcept;

  std::string access_key_id;
  std::string secret_access_key;
};

// Parses the credentials file's text: the access key id (1 to 128 letters and digits) and the
// secret access key (1 to 128 characters of letters, digits, '+', '/' and '='), separated by
// white space, nothing else. Nullopt for anything else.
std::optional<UploadCredentials> ParseUploadCredentials(const std::string& text);

// Reads the credentials from `path`, which must be a regular file (not a link) of the
// effective user that neither group nor others may read or write. On failure `error` holds
// the reason (never the file's content).
std::optional<UploadCredentials> LoadUploadCredentials(const std::string& path, std::string* error);

// Number of entries of `directory` (of every type) whose extension (from the last '.') is
// exactly `extension`. Throws std::filesystem::filesystem_error when it cannot be listed.
int64_t CountFilesWithExtension(const std::string& directory, const std::string& extension);

// The 32 bytes of the Signature Version 4 signing key for one day, region and service.
std::string DeriveAws4SigningKey(const std::string& secret_access_key,
                                 const std::string& date_stamp, const std::string& region,
                                 const std::string& service);
// HMAC-SHA256 of `string_to_sign` with the signing key of the "s3" service, as 64 lower-case
// hexadecimal digits.
std::string ComputeAws4Signature(const std::string& secret_access_key,
                                 const std::string& date_stamp, const std::string& region,
                                 const std::string& string_to_sign);

// The policy document of one upload made at `request_seconds` (wall clock): the fixed
// conditions, the credential and the request's date, and the allowed size of the file. It
// expires 15 minutes after the request.
std::string BuildMinidumpUploadPolicy(const std::string& bucket, const std::string& credential,
                                      int64_t request_seconds, uint64_t max_file_bytes);

// The largest file the crash handler writes: a dump at its size limit plus the text block.
uint64_t MaxMinidumpUploadBytes();

// "/client/minidumps/detected", "/client/minidumps/detected_total" and
// "/client/minidumps/upload_failed"; registered at load, never destroyed.
GaugeMetric& MinidumpsDetectedMetric();
GaugeMetric& MinidumpsDetectedTotalMetric();
CounterMetric& MinidumpUploadFailedMetric();

class MinidumpUpload {
 public:
  // `directory` empty: the home directory's ".kelvane/minidumps". Schedules the first scan
  // unless the build is not a release, "KELVANE_DISABLE_MINIDUMP_UPLOAD" is set, libcurl is
  // unusable, or the settings name no https URL or no usable credentials file (each logged).
  MinidumpUpload(std::string directory, bool upload_enabled, MinidumpUploadSettings settings);
  // Stops the timer, waits for a running timer callback and for a running scan, which ends
  // after the dump in hand (a transfer within about 100 ms).
  ~MinidumpUpload();
  MinidumpUpload(const MinidumpUpload&) = delete;
  MinidumpUpload& operator=(const MinidumpUpload&) = delete;

  void SetUploadEnabled(bool enabled) { upload_enabled_.store(enabled); }

  // One scan of the dump directory; runs as a task. Takes `mutex_` only to look at the stop.
  void CheckForMinidumps();
  // Sends the dump open at `fd` (locked by the caller, read from offset 0, `size` bytes) under
  // the name of `path`'s last component. True when the store answered 204.
  bool UploadMinidump(const std::string& path, const std::string& crash_time, int fd,
                      uint64_t size);

  const std::string& directory() const { return directory_; }
  // The periodic check; null when the upload is inactive.
  std::shared_ptr<RegisteredTimer> check_timer() const { return check_timer_; }

 private:
  // The timer's body: starts a scan unless one runs or the component stops; re-arms.
  void OnCheckTimer();
  // Whether the destructor has begun. Takes `mutex_`.
  bool Stopping();
  // Sends and renames the dump `name` of the directory open at `directory_fd`, if it is a
  // regular file of ours in the age window.
  void HandleEntry(int directory_fd, const std::string& name, int64_t now_seconds);

  std::string directory_;
  const MinidumpUploadSettings settings_;
  std::shared_ptr<RegisteredTimer> check_timer_;
  ReferenceCount running_checks_;
  Mutex mutex_;
  bool stopping_ = false;  // guarded by mutex_
  std::atomic<bool> log_found_minidumps_{true};
  std::atomic<bool> upload_enabled_;
  // Dumps sent whose rename failed; touched only by the scan, of which one runs at a time.
  std::unordered_set<std::string> failed_renames_;
};

}  // namespace kelvane
