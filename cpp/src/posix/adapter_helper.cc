/*
 * Supports a mount command: resolves the mount point, checks whether the FUSE configuration admits
 * other users, turns parsed options into FUSE arguments and looks up the client's tenant. The
 * functions share no state. Failed system calls end in a log line and a return value, while a null
 * client raises an exception.
 */
#include "posix/adapter_helper.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "posix/fuse_options.h"
#include "util/logging.h"
#include "volume/client_implementation.h"

namespace kelvane {

namespace {

constexpr char kFuseConfPath[] = "/etc/fuse.conf";

// Whether the line enables the option: the word must stand before any comment mark.
bool LineAllowsOther(const std::string& line) {
  const size_t word = line.find("user_allow_other");
  // Without a '#', find returns npos, the largest size_t, so the comparison holds. In
  // "#user_allow_other" the word is at 1 and the mark at 0, so it fails.
  return word != std::string::npos && word < line.find('#');
}

}  // namespace

std::string GetShortUsage() {
  return std::string(kMountUsageText) +
         "\nFor complete list of options, please specify -h or --help.\n";
}

int NormalizeMountPoint(std::string* mount_point) {
  // Given a null buffer, realpath allocates the result itself, hence free as the deleter.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(mount_point->c_str(), nullptr), &free);
  if (resolved == nullptr) {
    // Saved first, because logging could change errno.
    const int error = errno;
    KLOG_ERROR << "Cannot use mount point: " << ErrnoToString(error);
    return error;
  }
  *mount_point = resolved.get();
  return 0;
}

bool CheckFuseConfAllowsOther() {
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(kFuseConfPath, "re"), &fclose);
  if (file == nullptr) {
    const int error = errno;
    KLOG_WARNING << "Could not check " << kFuseConfPath << ": " << ErrnoToString(error)
                 << ". The mount point may be inaccessible for other users";
    return false;
  }
  bool allowed = false;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while (!allowed && (length = getline(&buffer, &capacity, file.get())) >= 0) {
    allowed = LineAllowsOther(std::string(buffer, length));
  }
  // getline allocates and grows the buffer and leaves it to the caller even when it returns -1.
  free(buffer);
  if (!allowed) {
    KLOG_WARNING << "/etc/fuse.conf does not contain option user_allow_other. Other users "
                    "won't be able to access the mount point.";
  }
  return allowed;
}

std::list<std::string> BuildFuseArguments(const FuseOptions& options) {
  if (options.cache_mappings_) {
    KLOG_INFO << "Caching mappings from uid/gid to user/group name "
              << "and group membership temporarily.";
  }
  std::list<std::string> arguments;
  arguments.push_back("-onoatime");
  // A zero timeout keeps the kernel from answering attribute queries out of its cache.
  if (options.highlevel_) arguments.push_back("-oattr_timeout=0");
  std::string name = options.volume_url_;
  // A comma separates mount options, so one inside the name would cut it short: "regA,regB/vol"
  // becomes "-ofsname=kelvane@regA|regB/vol".
  std::replace(name.begin(), name.end(), ',', '|');
  arguments.push_back("-ofsname=" + std::string(options.no_fsname_prefix_ ? "" : "kelvane@") +
                      name);
  arguments.push_back("-osubtype=kelvane");
  return arguments;
}

std::string GetEffectiveTenantOf(const ClientImplementation* client) {
  if (client == nullptr) {
    const std::string message =
        "client_ has failed: Client not yet initialized, effective tenant is unknown.";
    KLOG_ERROR << "Throwing as " << message;
    throw KelvaneException(message);
  }
  return client->HasTenantDomain() ? client->GetTenantDomain() : "";
}

}  // namespace kelvane
