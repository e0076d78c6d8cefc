// Thin wrappers over process, user and operating-system facts: ids, the user's name and home,
// the kernel version, the umask, the command of another process. Thread-safe; only
// GetCachedPid keeps state (per thread). Failures show in the results as stated, never as
// exceptions.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// Kernel thread id of the calling thread.
int GetTid();
pid_t GetPid();
// The process id, read once per thread and read again in the child of a fork.
pid_t GetCachedPid();
// True when the stream's descriptor is a terminal.
bool IsTerminal(FILE* stream);

// Login name of the effective uid; empty when the user database has no entry.
std::string GetCurrentUserName();
// $HOME when set (even when empty), else the real uid's home directory from the user
// database; empty when there is none.
std::string GetHomeDirectory();
// uname's sysname, nodename, release, version and machine, joined by blanks.
std::string GetOsDescription();
// The leading numbers of the kernel release ("5.15.0-91-generic" gives 5, 15, 0); empty
// when uname fails.
std::vector<int> GetKernelVersion();
// The numbers of a release text, as GetKernelVersion reads them.
std::vector<int> ParseKernelRelease(const std::string& release);
// True when the effective uid is 0.
bool IsRoot();

// The file-creation mask. Read from the "Umask:" line of /proc/self/status so that the
// process mask never changes; only where the kernel lacks that line is the mask swapped
// for a moment (a file created by another thread meanwhile gets no mask).
mode_t GetProcessUmask();
// The same, reading the status file at `status_path`.
mode_t GetProcessUmask(const std::string& status_path);
// The mask of the "Umask:" line of a status file; nullopt when the file cannot be read or has
// no well-formed line.
std::optional<mode_t> ReadUmaskFromStatusFile(const std::string& status_path);

// True when INVOCATION_ID is set (even to the empty text).
bool IsSystemdActive();
// The CPU that received the socket's last packet (SO_INCOMING_CPU); -1 on failure.
int GetIncomingCoreForSocket(int socket_fd);
// Lets the calling thread run on every online CPU as the kernel lists them. Best effort: on
// failure logs a warning and leaves the affinity as it was.
void PinToAllOnlineCores();
// The same with the online list read from `online_list_path` (the kernel's list format); the
// error text when the list cannot be read or parsed or the kernel refuses the set.
std::expected<void, std::string> PinToAllOnlineCores(const std::string& online_list_path);
// First word of /proc/<pid>/cmdline (at most 128 bytes read); empty when unreadable.
std::string GetProcessCommand(pid_t pid);
// GetProcessCommand without its directory part.
std::string GetProcessNameByPid(pid_t pid);
// The result of tkill(thread_id, signal_number).
int SendSignalToThread(int thread_id, int signal_number);

}  // namespace kelvane
