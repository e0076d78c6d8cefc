// The hidden "/nfs" status page ("NFS"): the ends of the configuration file and the log file
// of an NFS gateway that may run beside the client, read from their default paths (the page
// cannot know which files the running gateway really uses, and says so). File contents are
// escaped into the HTML. Holds only its two paths; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "util/status_server_page.h"

namespace kelvane {

// The end of the text file `path`, at most `max_bytes` of it: a header line with the quoted
// path and the sizes, an empty line, then every line shown followed by a line end (the first
// may be the rest of a line cut by the limit). A file that cannot be opened or read yields
// an error text instead; never throws.
std::string TailFile(const std::string& path, uint64_t max_bytes);

class NfsStatusPage : public StatusServerPage {
 public:
  static constexpr const char* kConfigPath = "/etc/kelvane/nfs.cfg";
  static constexpr const char* kLogPath = "/var/log/kelvane/nfs.log";
  static constexpr uint64_t kShownBytes = 51200;

  NfsStatusPage();
  // Reads other files in place of the default paths (tests).
  NfsStatusPage(std::string config_path, std::string log_path);

  std::string GenerateStatusPage(const std::string& sub_uri) override;
  bool IsHidden() override { return true; }

 private:
  const std::string config_path_;
  const std::string log_path_;
};

}  // namespace kelvane
