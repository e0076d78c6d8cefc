// `standin::ClusterProcess`: the stand-in cluster program (kelvane_standin_cluster) as a child
// process with its standard input and output on pipes. Start runs it with the given arguments
// and reads its announcement up to the "ready" line: the registry address and the volumes
// (name, UUID, tenant). Command sends it one fault command and returns its answer. Closing its
// input ends it; the destructor does that and reaps it (killing it when it does not end within
// 30 s). Owned by one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelvane::standin {

// The program built beside the library's tests and tools.
std::string StandinClusterProgram();

class ClusterProcess {
 public:
  struct Volume {
    std::string name;
    std::string uuid;
    std::string tenant;  // empty when none
  };

  ClusterProcess() = default;
  ~ClusterProcess();
  ClusterProcess(const ClusterProcess&) = delete;
  ClusterProcess& operator=(const ClusterProcess&) = delete;

  // False with the reason in *error when the program does not start or does not announce
  // itself within 60 s. Called once.
  bool Start(const std::vector<std::string>& arguments, std::string* error);

  pid_t pid() const { return pid_; }
  const std::string& registry_address() const { return registry_address_; }
  const std::vector<Volume>& volumes() const { return volumes_; }
  // The UUID of the announced volume `name`; empty when there is none.
  std::string VolumeUuid(const std::string& name) const;

  // Sends one fault command line (see standin/cluster_faults.h) and returns the program's
  // answer line; empty when it does not answer within 30 s or its input is closed.
  std::string Command(const std::string& line);

  // Closes the program's standard input.
  void CloseInput();
  // Waits up to `timeout` for the program to end; its wait status, or -1 on time-out.
  int WaitForExit(std::chrono::milliseconds timeout);

 private:
  // The program's next output line (without its newline); false at its end or at `deadline`.
  bool ReadLine(std::chrono::steady_clock::time_point deadline, std::string* line);

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  bool reaped_ = false;
  std::string pending_;  // output read after the last complete line
  std::string registry_address_;
  std::vector<Volume> volumes_;
};

}  // namespace kelvane::standin
