#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "metadata/GlobalTypes.pb.h"
#include "testing/test_operation_context.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "util/open_file_info.h"
#include "util/open_file_table_page.h"
#include "util/open_file_table_status_page.h"
#include "util/pattern_state_source.h"

namespace kelvane::util::open_file_table_json_test {

class FixedPatternSource : public PatternStateSource {
 public:
  explicit FixedPatternSource(nlohmann::json state) : state_(std::move(state)) {}
  nlohmann::json StreamsToJson() override { return state_; }

 private:
  nlohmann::json state_;
};

class JsonCaller {
 public:
  JsonCaller(int32_t uid, int32_t pid) {
    context_.Update(uid, 100, pid, "writer", 022);
    context_.SetNames("alice", "group");
    SetCurrentOperationContext(&context_);
  }
  ~JsonCaller() { ClearCurrentOperationContext(); }

 private:
  testing::TestOperationContext context_;
};

std::string ToJson(const OpenFileInfo& record) {
  MutexLock lock(record.mutex());
  return OpenFileInfoToJson(record);
}

TEST(OpenFileTableJsonTest, EmptyTableIsTheBareList) {
  OpenFileTableStatusPage table;
  EXPECT_EQ(table.GenerateJson("/json"), "{\"files\": []}");
}

TEST(OpenFileTableJsonTest, ListsOpenFilesOnly) {
  OpenFileTableStatusPage table;
  std::vector<std::shared_ptr<OpenFileInfo>> records;
  for (const char* id : {"v:1", "v:2", "v:3", "v:4"}) {
    records.push_back(table.RegisterOpenFile(id, 0, std::nullopt, false, {}));
  }
  records[2]->OnClose();
  const std::string view = table.GenerateJson("");
  ASSERT_EQ(view.substr(0, 11), "{\"files\": [");
  ASSERT_EQ(view.substr(view.size() - 2), "]}");
  EXPECT_EQ(view.find(",]"), std::string::npos);
  const nlohmann::json parsed = nlohmann::json::parse(view);
  std::vector<std::string> ids;
  for (const nlohmann::json& file : parsed["files"]) ids.push_back(file["file_id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"v:1", "v:2", "v:4"}));
}

TEST(OpenFileTableJsonTest, ObjectMembersInKeyOrder) {
  OpenFileTableStatusPage table;
  std::shared_ptr<OpenFileInfo> record = table.RegisterOpenFile("v:1", 0, std::nullopt, false, {});
  record->SetOpenState(0, pbrpc::FileAccessCapability::READ_WRITE, pbrpc::FileLayout(), "", 0);
  record->SetIoPolicy(pbrpc::IoPolicy(),
                      pbrpc::SYSTEM_V_FCNTL_H_O_SYNC | pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT);
  record->StartOperation(3);
  EXPECT_EQ(ToJson(*record),
            "{\n"
            "    \"access\": {\n"
            "        \"mode\": \"R/W\"\n"
            "    },\n"
            "    \"effective_io_flags\": [\n"
            "        \"O_DIRECT\",\n"
            "        \"O_SYNC\"\n"
            "    ],\n"
            "    \"file_id\": \"v:1\",\n"
            "    \"locks\": [],\n"
            "    \"name\": \"\",\n"
            "    \"path\": null,\n"
            "    \"statistics\": {\n"
            "        \"in_flight\": {\n"
            "            \"max_operations\": 1,\n"
            "            \"operations\": 1\n"
            "        },\n"
            "        \"rate\": {\n"
            "            \"bytes\": 0,\n"
            "            \"operations\": 0\n"
            "        },\n"
            "        \"total\": {\n"
            "            \"bytes\": 3,\n"
            "            \"operations\": 1\n"
            "        }\n"
            "    }\n"
            "}");
}

TEST(OpenFileTableJsonTest, LocksPathAndPatterns) {
  OpenFileTableStatusPage table;
  std::shared_ptr<OpenFileInfo> record;
  {
    JsonCaller caller(1000, 4242);
    record = table.RegisterOpenFile("v:5", 0, std::string("/dir/<img src=x onerror=alert(1)>.dat"),
                                    false, {});
  }
  osd::Lock lock;
  lock.set_lock_namespace(osd::Lock::SHARE_MODE);
  lock.set_owner_id("o\"1");
  lock.set_offset(10);
  lock.set_length(-1);
  lock.set_exclusive(true);
  osd::Lock plain;
  record->SetLocks(std::vector<osd::Lock>{lock, plain}, 0);
  record->SetAccessPattern(0, 3, 12);
  record->SetAccessPattern(1, 0, 5);
  const nlohmann::json file = nlohmann::json::parse(ToJson(*record));
  EXPECT_EQ(file["path"], "/dir/");
  EXPECT_EQ(file["name"], "<img src=x onerror=alert(1)>.dat");
  EXPECT_EQ(file["locks"], nlohmann::json::parse(R"([
      {"exclusive": true, "length": -1, "namespace": "SHARE_MODE", "offset": 10, "owner": "o\"1"},
      {"exclusive": false, "length": 0, "namespace": "POSIX", "offset": 0, "owner": ""}])"));
  EXPECT_EQ(file["access"]["pattern"], nlohmann::json::parse(R"([
      {"pattern": "sequential", "prefetch_horizon_objects": 12},
      {"pattern": "undecided", "prefetch_horizon_objects": 0}])"));
  EXPECT_EQ(file["effective_io_flags"], nlohmann::json::array());
}

TEST(OpenFileTableJsonTest, DetectorStateIsEmbeddedWhileTheDetectorLives) {
  OpenFileInfo record;
  record.SetAccessPattern(0, 1, 0);  // not consulted once a detector was set
  auto idle = std::make_shared<FixedPatternSource>(nlohmann::json());
  record.SetPatternDetector(idle);
  EXPECT_TRUE(nlohmann::json::parse(ToJson(record))["access"]["pattern"].is_null());
  EXPECT_TRUE(nlohmann::json::parse(ToJson(record))["access"].contains("pattern"));

  const nlohmann::json state = {{"streams", {{"read", {{"7", nlohmann::json::array()}}}}}};
  auto busy = std::make_shared<FixedPatternSource>(state);
  record.SetPatternDetector(busy);
  EXPECT_EQ(nlohmann::json::parse(ToJson(record))["access"]["pattern"], state);
  busy.reset();
  EXPECT_EQ(nlohmann::json::parse(ToJson(record))["access"], (nlohmann::json{{"mode", ""}}));
}

TEST(OpenFileTableJsonTest, InvalidUtf8NameComesOutReplaced) {
  OpenFileTableStatusPage table;
  {
    JsonCaller caller(1000, 4242);
    table.RegisterOpenFile("v:6", 0, std::string("/d\xff/bad\xc3\x28name"), false, {});
    table.RegisterOpenFile("v:7", 0, std::string("/d/good"), false, {});
  }
  const std::string view = table.GenerateJson("/json");
  const nlohmann::json parsed = nlohmann::json::parse(view);
  ASSERT_EQ(parsed["files"].size(), 2u);
  std::vector<std::string> names;
  for (const nlohmann::json& file : parsed["files"]) {
    names.push_back(file["path"].get<std::string>() + file["name"].get<std::string>());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"/d/good", "/d\uFFFD/bad\uFFFD(name"}));
}

TEST(OpenFileTableJsonTest, LongNamesAreCut) {
  OpenFileTableStatusPage table;
  {
    JsonCaller caller(1000, 4242);
    table.RegisterOpenFile("v:8", 0, "/" + std::string(5000, 'd') + "/" + std::string(5000, 'f'),
                           false, {});
  }
  const nlohmann::json file = nlohmann::json::parse(table.GenerateJson(""))["files"][0];
  EXPECT_EQ(file["name"], std::string(4096, 'f') + "\u2026");
  EXPECT_EQ(file["path"], "/" + std::string(4095, 'd') + "\u2026");
}

// The view reads names the analysis assigns: both take the analysis mutex (a thread-sanitizer
// build reports the race otherwise).
TEST(OpenFileTableJsonTest, ViewRunsBesideTheAnalysisNamingFiles) {
  OpenFileTableStatusPage table;
  table.SetPathResolver(&table, [](const std::string&, int64_t file_number, int64_t) {
    return std::make_pair(std::vector<std::string>{"dir", "file" + std::to_string(file_number)},
                          true);
  });
  std::vector<std::shared_ptr<OpenFileInfo>> records;
  for (int i = 1; i <= 20; ++i) {
    records.push_back(table.RegisterOpenFile("v:" + std::to_string(i), 7, std::nullopt, false, {}));
  }
  std::latch started(2);
  std::atomic<bool> analysed{false};
  std::thread viewer([&] {
    started.arrive_and_wait();
    while (!analysed.load()) {
      EXPECT_EQ(nlohmann::json::parse(table.GenerateJson(""))["files"].size(), 20u);
    }
  });
  started.arrive_and_wait();
  table.Analyze();
  analysed = true;
  viewer.join();
  const nlohmann::json files = nlohmann::json::parse(table.GenerateJson(""))["files"];
  for (const nlohmann::json& file : files) {
    EXPECT_EQ(file["name"], "file" + file["file_id"].get<std::string>().substr(2));
  }
  table.RemovePathResolver(&table);
}

}  // namespace kelvane::util::open_file_table_json_test
