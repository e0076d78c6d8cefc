// The open-file table's page "/oft" and its JSON view, served by a path adapter's client on the
// stand-in cluster: files opened by two users and processes, one named like markup and one
// not UTF-8, and a rule-based detector with streams on two handles. The page is fetched with
// curl and rendered by a headless browser; the view is read by jq and python3.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/exec_and_get_output.h"
#include "base/feature_flag.h"
#include "cache/read_result.h"
#include "file/file_handle.h"
#include "posix/adapter_fixture.h"
#include "testing/scoped_feature_flags.h"
#include "testing/scoped_temp_dir.h"
#include "util/open_file_table_status_page.h"

namespace kelvane {
namespace open_file_table_page_end_to_end_test {

constexpr char kChromium[] = "/usr/bin/chromium";

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

ExecOutput OftTool(const std::vector<std::string>& command) {
  return ExecAndGetOutput(command, std::chrono::seconds(100));
}

class OpenFileTablePageEndToEndTest : public testing::AdapterFixture {
 protected:
  int Open(HighlevelAdapter* adapter, const std::string& path, int flags, FileHandle** fh) {
    return adapter->open(path.c_str(), flags, fh, /*page_cache_mode=*/nullptr, false, false,
                         /*io_policy=*/nullptr, false);
  }
  void Read(HighlevelAdapter* adapter, FileHandle* fh) {
    std::string data(4, '\0');
    ReadResultCollector collector(4, reinterpret_cast<uint8_t*>(data.data()));
    ASSERT_EQ(adapter->read(collector.GetView(), 4, 0, fh, FileIoCallback()), 4);
  }
  // The caller of the next operations: a user and one of their processes.
  void Caller(uint32_t uid, const std::string& user, int32_t pid, const char* process) {
    context_.Update(static_cast<int32_t>(uid), 100, pid, process, 022);
    context_.SetNames(user, "users");
  }
  // The port of the adapter's status server, as a privileged caller reads it.
  int StatusPort(HighlevelAdapter* adapter) {
    Caller(0, "root", 1, "init");
    char port[16] = {};
    const int length = adapter->getxattr("/", "kelvane.statuspage_port", port, sizeof(port) - 1);
    EXPECT_GT(length, 0);
    return length > 0 ? std::stoi(std::string(port, static_cast<size_t>(length))) : 0;
  }
};

TEST_F(OpenFileTablePageEndToEndTest, PageAndViewShowFilesOfUsersAndProcesses) {
  testing::ScopedFeatureFlags flags;
  ASSERT_TRUE(SetFeatureByName("pattern_detector_ng"));
  // Earlier tests of this process ran clients of their own, some of them side by side.
  OpenFileTableStatusPage::GetInstance()->ResetForTesting();
  HighlevelAdapter* adapter = StartAdapter("alpha");
  const int port = StatusPort(adapter);
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/oft";

  std::vector<FileHandle*> handles;
  const auto open = [&](const std::string& path, int flags_value) {
    FileHandle* fh = nullptr;
    EXPECT_EQ(Open(adapter, path, flags_value, &fh), 0) << path;
    handles.push_back(fh);
    return fh;
  };
  Caller(1000, "alice", 4100, "ingest");
  // A path that reads as a script element: its directory ends in "<", its name starts with
  // "script>".
  ASSERT_EQ(adapter->mkdir("/<script>alert(1)<", 0755), 0);
  FileHandle* script = open("/<script>alert(1)</script>.dat", O_RDWR | O_CREAT);
  ASSERT_EQ(adapter->write("data", 4, 0, false, script, FileIoCallback()), 4);
  open("/bad\xff\xfe.dat", O_RDWR | O_CREAT);
  FileHandle* first = open("/streams.dat", O_RDWR | O_CREAT);
  ASSERT_EQ(adapter->write("abcd", 4, 0, false, first, FileIoCallback()), 4);
  ASSERT_EQ(adapter->fsync(first, false), 0);
  ASSERT_EQ(adapter->mkdir("/shared", 0777), 0);
  // Another user's process: a file of its own, and a second handle on the open one (counted
  // on the file's first opener).
  Caller(1001, "bob", 4200, "report");
  open("/shared/report.dat", O_RDWR | O_CREAT);
  FileHandle* second = open("/streams.dat", O_RDONLY);
  Read(adapter, second);
  Caller(1000, "alice", 4100, "ingest");
  Read(adapter, first);
  ASSERT_EQ(handles.size(), 5u);
  for (FileHandle* fh : handles) ASSERT_NE(fh, nullptr);
  // The analysis names the files and directories through the client's metadata.
  OpenFileTableStatusPage* table = OpenFileTableStatusPage::GetInstalled();
  ASSERT_NE(table, nullptr);
  table->Analyze();

  testing::ScopedTempDir dir;
  const std::string html = dir.path() + "/oft.html";
  const ExecOutput fetched =
      OftTool({"curl", "-sS", "--fail", "-o", html, "-w", "%{content_type}", base});
  ASSERT_EQ(fetched.status, 0) << fetched.stderr_text;
  EXPECT_EQ(fetched.stdout_text.substr(0, 9), "text/html");
  const std::string page = testing::ScopedTempDir::ReadFile(html);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("Filename: script&gt;.dat<br>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/<br>Layout: "), std::string::npos) << page;
  for (const char* row :
       {"<td>{", "(alice)</td>", "(bob)</td>", "(ingest)</td>", "(report)</td>"}) {
    EXPECT_NE(page.find(row), std::string::npos) << row;
  }
  EXPECT_NE(page.find("<b>Open files</b>: 4<table"), std::string::npos);
  // Both handles of the detector's file have a read stream.
  EXPECT_EQ(CountOf(page, " (read):</td><td>s1:</td>"), 2u) << page;

  if (access(kChromium, X_OK) == 0) {
    const testing::ScopedTempDir profile;
    const ExecOutput dom =
        OftTool({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--user-data-dir=" + profile.path(), "--dump-dom", base});
    ASSERT_EQ(dom.status, 0) << dom.stderr_text;
    // Four level tables and the file table, and the stream table inside the file table.
    EXPECT_EQ(CountOf(dom.stdout_text, "<table class=\"mainTable\">"), 5u) << dom.stdout_text;
    // Every file has a detector, and so a stream table.
    EXPECT_EQ(CountOf(dom.stdout_text, "<table class=\"mainTable pattern_detector_table\">"), 4u);
    for (const char* heading : {"<h2>Volumes</h2>", "<h2>Users</h2>", "<h2>Processes</h2>",
                                "<h2>Directories</h2>", "<h2>Files</h2>"}) {
      EXPECT_EQ(CountOf(dom.stdout_text, heading), 1u) << heading;
    }
    // The markup of the name stayed text: the browser made no script element of it.
    EXPECT_EQ(dom.stdout_text.find("<script"), std::string::npos);
    EXPECT_NE(dom.stdout_text.find("&lt;script&gt;alert(1)&lt;/)</td>"), std::string::npos);
    EXPECT_NE(dom.stdout_text.find("Filename: script&gt;.dat<br>"), std::string::npos);
  }

  const std::string json = dir.path() + "/oft.json";
  const ExecOutput view =
      OftTool({"curl", "-sS", "--fail", "-o", json, "-w", "%{content_type}", base + "/json"});
  ASSERT_EQ(view.status, 0) << view.stderr_text;
  EXPECT_EQ(view.stdout_text.substr(0, 16), "application/json");
  const ExecOutput names = OftTool({"jq", "-r", "[.files[].name] | sort | join(\"|\")", json});
  ASSERT_EQ(names.status, 0) << names.stderr_text;
  EXPECT_EQ(names.stdout_text, "bad\uFFFD\uFFFD.dat|report.dat|script>.dat|streams.dat\n");
  const ExecOutput script_path =
      OftTool({"jq", "-r", ".files[] | select(.name == \"script>.dat\") | .path + .name", json});
  ASSERT_EQ(script_path.status, 0) << script_path.stderr_text;
  EXPECT_TRUE(script_path.stdout_text.ends_with("/<script>alert(1)</script>.dat\n"))
      << script_path.stdout_text;
  const ExecOutput streams = OftTool(
      {"jq", "-r",
       ".files[] | select(.name == \"streams.dat\") | .access.pattern.streams.read | keys | "
       "length",
       json});
  ASSERT_EQ(streams.status, 0) << streams.stderr_text;
  EXPECT_EQ(streams.stdout_text, "2\n");
  const ExecOutput parsed =
      OftTool({"python3", "-c",
               "import json, sys\n"
               "files = json.load(open(sys.argv[1], encoding='utf-8'))['files']\n"
               "bad = [f['name'] for f in files if '\\ufffd' in f['name']]\n"
               "print(len(files), bad[0].encode('unicode_escape').decode())\n",
               json});
  ASSERT_EQ(parsed.status, 0) << parsed.stderr_text;
  EXPECT_EQ(parsed.stdout_text, "4 bad\\ufffd\\ufffd.dat\n");

  // One handle of the detector's file closes while pages are being rendered: every page
  // shows both handles' streams or only the remaining one's, never a broken one.
  std::latch rendered_both(1);
  std::atomic<bool> saw_one{false};
  std::thread renderer([&] {
    bool counted = false;
    while (!saw_one.load()) {
      const std::string body = table->GenerateStatusPage("");
      const size_t blocks = CountOf(body, " (read):</td>");
      EXPECT_TRUE(blocks == 1 || blocks == 2) << body;
      EXPECT_NE(body.find("</table></td></tr>\n</table>"), std::string::npos);
      if (blocks == 2 && !counted) {
        counted = true;
        rendered_both.count_down();
      }
      if (blocks == 1) saw_one = true;
    }
  });
  rendered_both.wait();
  Caller(1001, "bob", 4200, "report");
  EXPECT_EQ(adapter->release(0, &second), 0);
  renderer.join();
  handles.pop_back();  // `second`, released

  Caller(1000, "alice", 4100, "ingest");
  for (FileHandle*& fh : handles) EXPECT_EQ(adapter->release(0, &fh), 0);
}

}  // namespace open_file_table_page_end_to_end_test
}  // namespace kelvane
