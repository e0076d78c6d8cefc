#include "file/http_client_state.h"

#include <array>
#include <memory>

#include "threads/mutex.h"

// The shared library links the whole core archive, so the initialisation below runs at load,
// while only the loading thread exists (the library's global init is not thread-safe).

namespace kelvane {

namespace {

// One mutex per kind of shared data, indexed by curl_lock_data.
std::array<Mutex, CURL_LOCK_DATA_LAST>& ShareMutexes() {
  static auto* const mutexes = new std::array<Mutex, CURL_LOCK_DATA_LAST>();
  return *mutexes;
}

void LockShare(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/,
               void* /*user*/) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) ShareMutexes()[data].lock();
}

void UnlockShare(CURL* /*handle*/, curl_lock_data data, void* /*user*/) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) ShareMutexes()[data].unlock();
}

CURLSH* MakeShareHandle() {
  if (CurlGlobalInitResult() != CURLE_OK) return nullptr;
  CURLSH* const share = curl_share_init();
  if (share == nullptr) return nullptr;
  ShareMutexes();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  // Cookies would carry one object's answers into another's requests, and a shared
  // connection pool serialises every reader on one lock: each thread keeps its own.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return share;
}

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

int CurlGlobalInitResult() {
  static const int result = curl_global_init(CURL_GLOBAL_ALL);
  return result;
}

CURLSH* ExternalLocationShareHandle() {
  static CURLSH* const share = MakeShareHandle();
  return share;
}

CURL* ThreadEasyHandle() {
  if (CurlGlobalInitResult() != CURLE_OK) return nullptr;
  thread_local std::unique_ptr<CURL, EasyHandleDeleter> handle;
  if (handle == nullptr) {
    handle.reset(curl_easy_init());
  } else {
    curl_easy_reset(handle.get());
  }
  return handle.get();
}

namespace {
[[maybe_unused]] const int kCurlInitAtLoad = CurlGlobalInitResult();
[[maybe_unused]] CURLSH* const kShareAtLoad = ExternalLocationShareHandle();
}  // namespace

}  // namespace kelvane
