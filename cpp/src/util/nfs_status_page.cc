/*
 * Renders the ends of two text files as one HTML page, reading both again on each request.
 * GenerateStatusPage puts each path through TailFile, which reports failures as text, so one
 * unreadable file still leaves the other section in place.
 */
#include "util/nfs_status_page.h"

#include <exception>
#include <fstream>
#include <utility>

#include "base/html_escape.h"

namespace kelvane {

std::string TailFile(const std::string& path, uint64_t max_bytes) {
  std::ifstream in;
  // End of file ends the line loop; only a hard read failure raises.
  in.exceptions(std::ios::badbit);
  const std::string quoted = "\"" + path + "\"";
  try {
    in.open(path, std::ios::in | std::ios::binary);
  } catch (const std::exception&) {
  }
  if (!in.is_open()) return "Could not open file " + quoted;

  std::string out;
  try {
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    // A file that cannot tell its size is shown from its start.
    const uint64_t size = end > 0 ? static_cast<uint64_t>(end) : 0;
    out += quoted;
    if (max_bytes < size) {
      // With 100000 bytes and a limit of 51200, reading starts at offset 48800.
      in.seekg(static_cast<std::streamoff>(size - max_bytes), std::ios::beg);
      out += ", last " + std::to_string(max_bytes) + " of " + std::to_string(size);
    } else {
      // A failed seek or size query leaves the fail bit set, and the first getline would then read
      // nothing.
      in.clear();
      in.seekg(0, std::ios::beg);
      out += ", " + std::to_string(size);
    }
    out += " bytes:\n";
    std::string line;
    while (true) {
      // Written before each read: the first makes the empty line below the header, later ones end
      // the line just added.
      out += '\n';
      if (!std::getline(in, line)) break;
      out += line;
    }
  } catch (const std::exception& error) {
    out += "Failed to read from file " + quoted + ": " + error.what();
  }
  return out;
}

NfsStatusPage::NfsStatusPage() : NfsStatusPage(kConfigPath, kLogPath) {}

NfsStatusPage::NfsStatusPage(std::string config_path, std::string log_path)
    : StatusServerPage("/nfs", "NFS"),
      config_path_(std::move(config_path)),
      log_path_(std::move(log_path)) {}

std::string NfsStatusPage::GenerateStatusPage(const std::string& /*sub_uri*/) {
  std::string out = "<h2>NFS Gateway - Ganesha Config and Log</h2>";
  out += "<p><b>Note: </b>";
  out += "This status page only reads files from default paths. ";
  out += "The files shown may not be the ones used by this actual instance ";
  out += " of the NFS gateway.</p>";
  out += "<h3>Configuration file:</h3>\n<pre>";
  // The escaping also covers the path and any error text in TailFile's answer.
  AppendHtmlEscaped(TailFile(config_path_, kShownBytes), &out);
  out += "</pre>\n\n";
  out += "<h3>Log file:</h3>\n<pre>";
  AppendHtmlEscaped(TailFile(log_path_, kShownBytes), &out);
  out += "</pre>";
  return out;
}

}  // namespace kelvane
