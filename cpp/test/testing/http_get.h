// Fetches a page from a local HTTP server with the real curl binary, for tests of what a
// browser or a scraper sees. Each call runs its own curl process; any thread may call it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelvane::testing {

struct HttpGetResult {
  int status = 0;           // the response's status code; 0 when no response arrived
  std::string status_line;  // "HTTP/1.1 200 OK", without the line end
  std::map<std::string, std::string> headers;  // lower-cased names; the last of repeats
  std::string body;
  int curl_exit_code = 0;   // curl's exit status (7: refused, 52: empty reply, ...)
  std::string curl_error;   // what curl wrote to standard error
};

// GETs http://127.0.0.1:`port``target` (`target` starts with "/"; sent as it stands, no
// globbing, no path normalisation) with a 10-second limit. `extra_arguments` go to curl
// before the URL (for example {"-H", "Accept: text/html"}).
HttpGetResult HttpGet(int port, const std::string& target,
                      const std::vector<std::string>& extra_arguments = {});

}  // namespace kelvane::testing
