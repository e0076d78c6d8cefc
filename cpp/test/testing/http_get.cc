#include "testing/http_get.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/exec_and_get_output.h"

namespace kelvane::testing {

namespace {

std::string ToLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

HttpGetResult HttpGet(int port, const std::string& target,
                      const std::vector<std::string>& extra_arguments) {
  std::vector<std::string> command = {"/usr/bin/curl", "-sS",         "-i",
                                      "--globoff",     "--path-as-is", "--max-time",
                                      "10"};
  command.insert(command.end(), extra_arguments.begin(), extra_arguments.end());
  command.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  ExecOutput output = ExecAndGetOutput(command, std::chrono::seconds(20));

  HttpGetResult result;
  result.curl_exit_code = output.status;
  result.curl_error = output.stderr_text;
  const std::string& text = output.stdout_text;
  size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return result;
  result.body = text.substr(head_end + 4);

  size_t line_start = 0;
  bool first = true;
  while (line_start < head_end) {
    // Always found: the blank line's own \r\n at head_end closes the last header.
    size_t line_end = text.find("\r\n", line_start);
    std::string line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first) {
      first = false;
      result.status_line = line;
      size_t space = line.find(' ');
      if (space != std::string::npos) {
        try {
          // For "HTTP/1.1 404 Not Found" the space is at 8, so characters 9 to 11 give 404; text
          // that is no number throws and leaves 0.
          result.status = std::stoi(line.substr(space + 1, 3));
        } catch (const std::exception&) {
          result.status = 0;
        }
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Split at the first colon, so "Host: a:80" is stored as "host" with the value "a:80".
    result.headers[ToLower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  return result;
}

}  // namespace kelvane::testing
