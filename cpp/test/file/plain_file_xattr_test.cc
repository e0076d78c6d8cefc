// The client-computed extended attributes of a plain file: the documents and texts on their
// own (coded segments, which produce most of them, come later), then the attributes of
// replicated files over the stand-in services, and who may run the maintenance commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/kelvane_exception.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "file/plain_file_maintenance.h"
#include "standin/storage_service.h"
#include "testing/log_capture.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_operation_context.h"
#include "threads/operation_context.h"

namespace kelvane {
namespace plain_file_xattr_test {

namespace maintenance = plain_file_maintenance;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Python's rendering of the JSON text in `document`: json.dumps(indent=4, sort_keys=True).
// Empty when python3 is missing.
std::string PythonRendering(const std::string& document) {
  // The exit status tells whether the shell finds python3. An empty return means "cannot compare",
  // and the callers turn it into a skipped test, not a failed one.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) return "";
  testing::ScopedTempDir dir;
  // The JSON goes to Python through a file, so the quotes and backslashes it holds never pass
  // through the shell. Only the path stands in the command, and it stands there unquoted.
  const std::string path = dir.WriteFile("document.json", document);
  const std::string command =
      "python3 -c 'import json, sys; "
      "sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), indent=4, sort_keys=True))' " +
      path;
  std::string output;
  // A pipe that cannot be opened gives the same empty answer as a missing python3, so the callers
  // skip then too.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char buffer[4096];
  // fread returns 0 only at the end of the output or on an error, so a rendering longer than the
  // 4096 bytes of the buffer is collected in several pieces.
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  // pclose waits for the process and returns its exit status. A script that fails, for instance on
  // text that is not JSON, therefore shows up here as a test failure and not just as an odd or
  // empty rendering.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return output;
}

// A coded file with 4 data and 2 code stripes, 1 MiB objects and 4 KiB blocks. The geometry is
// spread over two sub-messages, on_disk_format and distribution, which lets a test remove either
// half alone.
pbrpc::FileStorageDescriptor CodedDescriptor() {
  pbrpc::FileStorageDescriptor descriptor;
  descriptor.mutable_on_disk_format()->set_object_size_bytes(1048576);
  descriptor.mutable_on_disk_format()->set_block_size_bytes(4096);
  descriptor.mutable_distribution()->set_data_stripe_count(4);
  descriptor.mutable_distribution()->set_code_stripe_count(2);
  return descriptor;
}

TEST(PlainFileXattrTest, EcStateDocumentListsGeometryAndEverySegment) {
  // The two segments cover both ways a segment is printed: a JSON text is pasted in as it is,
  // while the plain N/A gets quotes around it. The offsets become the keys, here 0 and 1 GiB.
  const std::string document = maintenance::FormatEcStateDocument(
      "vol:7", CodedDescriptor(),
      {{0, "{\"stripes\": [1, 2]}"}, {1073741824, "N/A"}});
  EXPECT_EQ(document,
            "{\n"
            "\"global_file_id\" : \"vol:7\",\n"
            "\"global_object_size\" : 1048576,\n"
            "\"global_block_size\" : 4096,\n"
            "\"global_data_stripes\" : 4,\n"
            "\"global_parity_stripes\" : 2,\n"
            "\"segments\": {\n"
            "\"0\": {\"stripes\": [1, 2]},\n"
            "\"1073741824\": \"N/A\"\n"
            "}\n"
            "}\n");
}

// Losing either half of the geometry turns all four global values into "N/A", also the two whose
// half is still there. The segment text x appears without quotes, so segment texts are not checked
// for being JSON.
TEST(PlainFileXattrTest, EcStateDocumentShowsNaWithoutFullGlobalGeometry) {
  pbrpc::FileStorageDescriptor without_distribution = CodedDescriptor();
  without_distribution.clear_distribution();
  pbrpc::FileStorageDescriptor without_format = CodedDescriptor();
  without_format.clear_on_disk_format();
  for (const pbrpc::FileStorageDescriptor& descriptor : {without_distribution, without_format}) {
    EXPECT_EQ(maintenance::FormatEcStateDocument("vol:7", descriptor, {{0, "x"}}),
              "{\n"
              "\"global_file_id\" : \"vol:7\",\n"
              "\"global_object_size\" : \"N/A\",\n"
              "\"global_block_size\" : \"N/A\",\n"
              "\"global_data_stripes\" : \"N/A\",\n"
              "\"global_parity_stripes\" : \"N/A\",\n"
              "\"segments\": {\n"
              "\"0\": x\n"
              "}\n"
              "}\n");
  }
}

// The cases fix the order of severity: OK, DEGRADED, UNAVAILABLE, then ERROR as the worst. The
// position in the list does not matter, as the worst one stands first in one case and in the
// middle or last in others. A file without segments is OK.
TEST(PlainFileXattrTest, HealthIsTheWorstSegmentStatusAndRendersAsPythonDoes) {
  // The other fields are chosen for the comparison with Python: quotes and a backslash need
  // escaping, and an empty array and an empty object must stay on one line as [] and {} in spite
  // of the indentation.
  auto segment = [](const std::string& status) {
    return nlohmann::json{{"status", status},
                          {"redundancy", "Replicated"},
                          {"segment_start_offset", 0},
                          {"details", "a \"quoted\" \\ text"},
                          {"stripes", nlohmann::json::array()},
                          {"extra", nlohmann::json::object()}};
  };
  const struct {
    std::vector<std::string> statuses;
    const char* expected;
  } cases[] = {
      {{}, "OK"},
      {{"OK", "OK"}, "OK"},
      {{"OK", "DEGRADED"}, "DEGRADED"},
      {{"UNAVAILABLE", "DEGRADED", "OK"}, "UNAVAILABLE"},
      {{"DEGRADED", "ERROR", "UNAVAILABLE"}, "ERROR"},
  };
  // Only the longest document is compared with Python, which keeps it to one process for the whole
  // test. That is the fourth case: it has three segments like the fifth, but its status names take
  // 32 letters against 29.
  std::string richest;
  for (const auto& c : cases) {
    std::vector<nlohmann::json> segments;
    for (const std::string& status : c.statuses) segments.push_back(segment(status));
    const std::string document = maintenance::FormatHealthDocument(
        "vol:7", 12345, maintenance::RedundancyName(false, true), segments);
    const nlohmann::json parsed = nlohmann::json::parse(document);
    EXPECT_EQ(parsed.at("status"), c.expected) << document;
    EXPECT_EQ(parsed.at("file_id"), "vol:7");
    EXPECT_EQ(parsed.at("file_size"), 12345);
    EXPECT_EQ(parsed.at("redundancy"), "erasure coded");
    // The segments must come back whole and in the order given, so the summary only adds to them.
    EXPECT_EQ(parsed.at("segments"), nlohmann::json(segments));
    if (document.size() > richest.size()) richest = document;
  }
  const std::string python = PythonRendering(richest);
  // The checks in the loop have run by now, so without python3 only the comparison of the exact
  // text is left out.
  if (python.empty()) GTEST_SKIP() << "python3 is not available";
  EXPECT_EQ(richest, python);
}

TEST(PlainFileXattrTest, HealthRefusesASegmentStatusThatIsNotAString) {
  // The JSON library throws type_error when a number is read as a string. The test fixes that this
  // exception reaches the caller and is not turned into some default status.
  EXPECT_THROW(maintenance::FormatHealthDocument("vol:7", 0, "replicated",
                                                 {nlohmann::json{{"status", 2}}}),
               nlohmann::json::type_error);
}

// The names are those of the one health-status list: a name it does not know is no status
// of ours.
TEST(PlainFileXattrTest, HealthOfAnUnknownSegmentStatusIsFatal) {
  // The statement runs in a child process, so its abort does not end the test program. The name
  // differs from a known one only in case, which shows that the lookup is case-sensitive.
  EXPECT_DEATH(maintenance::FormatHealthDocument("vol:7", 0, "replicated",
                                                 {nlohmann::json{{"status", "degraded"}}}),
               "Assertion has failed false: No such status degraded");
}

// The first flag stands for mixed and wins over the second, which stands for coded: (true, true)
// gives "mixed". The results are C strings, hence the comparison by text and not by pointer.
TEST(PlainFileXattrTest, RedundancyNamesMixedBeforeCoded) {
  EXPECT_STREQ(maintenance::RedundancyName(true, true), "mixed");
  EXPECT_STREQ(maintenance::RedundancyName(false, true), "erasure coded");
  EXPECT_STREQ(maintenance::RedundancyName(false, false), "replicated");
}

// The values are those of (size - 1) / 4096 + 1 in C++ integer division. For size 0, -1 / 4096
// truncates to 0 and the count is 1, where rounding down would give 0. Size 4096 still gives 1,
// and 4097 gives 4096 / 4096 + 1 = 2.
TEST(PlainFileXattrTest, ObjectCountTruncatesTowardZero) {
  const struct {
    int64_t size;
    int64_t expected;
  } cases[] = {{0, 1}, {1, 1}, {4096, 1}, {4097, 2}, {8192, 2}, {8193, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(maintenance::CountObjects(c.size, 4096), c.expected) << c.size;
  }
}

TEST(PlainFileXattrTest, ChangedObjectsDocumentListsVersionsAndSetBits) {
  // Bits count from the lowest one of each byte, and byte i starts at object 8 * i. The second
  // byte, 0x82, has bits 1 and 7 set, which are objects 8 + 1 = 9 and 8 + 7 = 15.
  std::vector<uint8_t> bitmap = {0x01, 0x82};  // objects 0, 9 and 15
  // Each version is followed by a comma and a space, the last one too, so the whole text is
  // compared character by character instead of being parsed.
  EXPECT_EQ(maintenance::FormatChangedObjectsDocument({5, 6}, {1, 0}, 16, bitmap),
            "{\n"
            "\"file_version\" : \"5\", \"6\", \n"
            "\"base_version\" : \"1\", \"0\", \n"
            "\"number_of_objects\" : 16,\n"
            "\"changed_objects\" : [0,9,15]\n"
            "}\n");
  // Without versions the two keys stay, with nothing after the colon, and a bitmap without set
  // bits gives an empty list.
  EXPECT_EQ(maintenance::FormatChangedObjectsDocument({}, {}, 1, {0}),
            "{\n"
            "\"file_version\" : \n"
            "\"base_version\" : \n"
            "\"number_of_objects\" : 1,\n"
            "\"changed_objects\" : []\n"
            "}\n");
}

TEST(PlainFileXattrTest, RebuildStateOffsetFollowsStoll) {
  // A name without a comma has its own message; once there is a comma, the rest goes by the rules
  // of std::stoll. Leading blanks are skipped and reading stops at the first character that is no
  // digit, so "  42xyz" is 42 and "7,8" is 7. Nothing to convert and a number beyond 64 bits both
  // throw, and libstdc++ gives both exceptions the text "stoll".
  const struct {
    const char* name;
    std::optional<int64_t> offset;
    const char* failure;
  } cases[] = {
      {"kelvane.ec_get_rebuild_state", std::nullopt, "FAILED: segment offset expected"},
      {"kelvane.ec_get_rebuild_state,", std::nullopt, "FAILED: stoll"},
      {"kelvane.ec_get_rebuild_state,abc", std::nullopt, "FAILED: stoll"},
      {"kelvane.ec_get_rebuild_state,99999999999999999999", std::nullopt, "FAILED: stoll"},
      {"kelvane.ec_get_rebuild_state,1073741824", 1073741824, ""},
      {"kelvane.ec_get_rebuild_state,  42xyz", 42, ""},
      {"kelvane.ec_get_rebuild_state,-5", -5, ""},
      {"kelvane.ec_get_rebuild_state,7,8", 7, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = maintenance::ParseRebuildStateOffset(c.name);
    if (c.offset.has_value()) {
      // ASSERT and not EXPECT: a failed parse has no value to read, and on success there is no
      // error to read, so the test must stop before the next line.
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.offset) << c.name;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error(), c.failure) << c.name;
    }
  }
}

TEST(PlainFileXattrTest, FailureTextsNameTheErrnoOfCodingErrors) {
  // EAGAIN is 11 on Linux. Only the coding exception gets the errno prefix: the EIO of the
  // PosixErrorException below is not shown.
  EXPECT_EQ(maintenance::DescribeRebuildStateFailure(EcErrorException(
                EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, "stripes gone")),
            "FAILED: [errno: 11] stripes gone");
  EXPECT_EQ(maintenance::DescribeRebuildStateFailure(PosixErrorException(EIO, "broken")),
            "FAILED: broken");
  EXPECT_EQ(maintenance::DescribeRebuildStateFailure(KelvaneException("plain")),
            "FAILED: plain");
}

// There are three kinds of answer. Success has a fixed text and drops the message, the segment
// outcomes other than a skip show the bare message, and the remaining codes put a prefix before
// it. A code that belongs to no consistency check, such as LEASE_LOCKED, counts as an error.
TEST(PlainFileXattrTest, ConsistencyOutcomeTextsFollowTheCode) {
  const struct {
    EcErrorException::EcErrorCode code;
    const char* expected;
  } cases[] = {
      {EcErrorException::NO_EC_ERROR, "checked successfully"},
      {EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED, "check skipped: outcome"},
      {EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED, "outcome"},
      {EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT, "outcome"},
      {EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED, "outcome"},
      {EcErrorException::TOO_MANY_STRIPES_LOST, "an error occurred: outcome"},
      {EcErrorException::LEASE_LOCKED, "an error occurred: outcome"},
  };
  for (const auto& c : cases) {
    // The errno 9999 appears in none of the expected texts, so unlike the rebuild state this
    // answer leaves it out.
    EXPECT_EQ(maintenance::DescribeConsistencyOutcome(EcErrorException(9999, c.code, "outcome")),
              c.expected)
        << c.code;
  }
}

// An owner of the form client/pid:owner is taken apart, one without the slash gets the pid NA, and
// one without a colon is printed as it is. A length of -1 is printed unchanged. Commas stand
// between the entries but not after the last, and an empty list still takes two lines.
TEST(PlainFileXattrTest, LockListShowsEveryLockWithItsOwnerText) {
  EXPECT_EQ(maintenance::FormatLockList({}), "[\n]\n");
  EXPECT_EQ(
      maintenance::FormatLockList({standin::MakeLock("c1/4711:o9", 0, 10, true),
                                   standin::MakeLock("c1:o9", 10, -1, false, osd::Lock::IMPLICIT),
                                   standin::MakeLock("o9", 5, 1, true, osd::Lock::EC_LEASE)}),
      "[\n"
      "  {\n"
      "    \"namespace\" : \"POSIX\",\n"
      "    \"owner\" : \"lock: {client: c1, owner: o9, pid: 4711}\",\n"
      "    \"offset\" : 0,\n"
      "    \"length\" : 10,\n"
      "    \"exclusive\" : true\n"
      "  },\n"
      "  {\n"
      "    \"namespace\" : \"IMPLICIT\",\n"
      "    \"owner\" : \"lock: {client: c1, owner: o9, pid: NA}\",\n"
      "    \"offset\" : 10,\n"
      "    \"length\" : -1,\n"
      "    \"exclusive\" : false\n"
      "  },\n"
      "  {\n"
      "    \"namespace\" : \"EC_LEASE\",\n"
      "    \"owner\" : \"o9\",\n"
      "    \"offset\" : 5,\n"
      "    \"length\" : 1,\n"
      "    \"exclusive\" : true\n"
      "  }\n"
      "]\n");
}

// Being root counts by uid 0 or by the name "root", whichever is present. Otherwise the user name
// must equal the owner, and an empty or unset name matches nothing, not even an empty owner.
TEST(PlainFileXattrTest, MaintenanceRunsForTheOwnerRootAndTheLibraryOnly) {
  const struct {
    int32_t uid;
    const char* user;  // null: no names set
    const char* owner;
    bool allowed;
  } cases[] = {
      {1000, "alice", "alice", true},  {1000, "bob", "alice", false},
      {0, "bob", "alice", true},       {1000, "root", "alice", true},
      {1000, nullptr, "alice", false}, {1000, nullptr, "", false},
      {1000, "", "", false},
  };
  for (const auto& c : cases) {
    // A new context for each case keeps a name set by an earlier case from leaking into the cases
    // that set none.
    testing::TestOperationContext context;
    context.Update(c.uid, 100, 1, "test", 022);
    if (c.user != nullptr) context.SetNames(c.user, "staff");
    EXPECT_EQ(maintenance::MayRunMaintenance(&context, c.owner), c.allowed)
        << c.uid << " " << (c.user ? c.user : "(none)") << " " << c.owner;
  }
  // Without any context the call comes from the library itself and is allowed, whoever owns the
  // file.
  EXPECT_TRUE(maintenance::MayRunMaintenance(nullptr, "alice"));
}

// A file that is never opened: its catch-up fails as the test says.
class CatchUpFailingFile : public PlainFile {
 public:
  // All services are null, so a test may use only attributes that work without them. The file is
  // never opened, and catch-up ends in the given function.
  explicit CatchUpFailingFile(std::function<void()> catch_up)
      : PlainFile(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  /*direct_io_requested=*/false, /*file_size_validation_mode=*/0,
                  /*no_data_access=*/false, PagecacheStoreFunction()),
        catch_up_(std::move(catch_up)) {}
  void CatchUpAll() override { catch_up_(); }

 private:
  std::function<void()> catch_up_;
};

// GetClientXattr catches the exceptions of the catch-up and puts their text into the value. It
// returns true even then, since the result only says that the name is known. No caller is set on
// this thread, so the permission check passes as for the library.
TEST(PlainFileXattrTest, CatchUpAnswersSuccessOrTheFailureText) {
  const struct {
    std::function<void()> catch_up;
    const char* expected;
  } cases[] = {
      {[] {}, "SUCCESS"},
      {[] { throw KelvaneException("no stripes"); }, "FAILED: no stripes"},
      {[] {
         // The coding exception is reported here without its errno, unlike in the answer for the
         // rebuild state.
         throw EcErrorException(EAGAIN, EcErrorException::CATCHUP_DID_NOT_YIELD_HEALTHY,
                                "still outdated");
       },
       "FAILED: still outdated"},
  };
  for (const auto& c : cases) {
    CatchUpFailingFile file(c.catch_up);
    // The old content shows that the value is replaced and not appended to.
    std::string value = "stale";
    EXPECT_TRUE(file.GetClientXattr("kelvane.ec_catchup", &value));
    EXPECT_EQ(value, c.expected);
  }
}

TEST(PlainFileXattrTest, LocksOfAFileWithoutLockManagerAreAnEmptyList) {
  CatchUpFailingFile file([] {});
  std::string value;
  EXPECT_TRUE(file.GetClientXattr("kelvane.locks", &value));
  EXPECT_EQ(value, "[\n]\n");
}

// The calling thread runs for the user `name` (uid 1000) while the object lives.
class NamedCaller {
 public:
  // The uid is an ordinary one, so that only the name decides what the caller may do. The context
  // is filled in before the thread gets its address.
  explicit NamedCaller(const std::string& name) {
    context_.Update(1000, 100, 1, "test", 022);
    context_.SetNames(name, "staff");
    SetCurrentOperationContext(&context_);
  }
  // The destructor body runs before context_ is destroyed, so the thread is never left with the
  // address of a dead context. It clears the entry instead of restoring an earlier one, so two
  // callers must not be nested on one thread.
  ~NamedCaller() { ClearCurrentOperationContext(); }
  // A copy would hold a context of its own while the thread still points to the first one, and its
  // destructor would clear the thread's entry too early.
  NamedCaller(const NamedCaller&) = delete;
  NamedCaller& operator=(const NamedCaller&) = delete;

 private:
  testing::TestOperationContext context_;
};

class PlainFileXattrFixtureTest : public testing::PlainFileFixture {
 protected:
  // An attribute's value; `*known` tells whether it was a client attribute.
  std::string Xattr(const std::string& name, bool* known = nullptr) {
    // Starting from "stale" means that an empty result was really written by GetClientXattr, which
    // empties the value for unknown names as well.
    std::string value = "stale";
    const bool result = file()->GetClientXattr(name, &value);
    if (known != nullptr) *known = result;
    return value;
  }
};

TEST_F(PlainFileXattrFixtureTest, ReplicatedFileAnswersAsAFileWithoutCoding) {
  OpenFile();
  bool known = false;
  EXPECT_EQ(Xattr("kelvane.ec_state", &known), maintenance::kNoEcState);
  EXPECT_TRUE(known);
  // No coded segment: nothing to check, and nothing fails.
  EXPECT_EQ(Xattr("kelvane.ec_check_consistency", &known), "");
  EXPECT_TRUE(known);
  // The offset 0 parses, so this failure comes from the file, which has no coded segment, and not
  // from reading the name.
  EXPECT_THAT(Xattr("kelvane.ec_get_rebuild_state,0", &known),
              StartsWith("FAILED: Calling GetRebuildState on a file that does not support it:"));
  EXPECT_TRUE(known);
  // These names match neither exactly nor in part: a known name with more letters behind it, one
  // with another prefix in front, and a command with an argument it does not take are all unknown.
  for (const char* name : {"kelvane.unknown", "user.kelvane.health", "kelvane.ec_state2",
                           "kelvane.healthy", "kelvane.ec_catchup,1"}) {
    EXPECT_EQ(Xattr(name, &known), "") << name;
    EXPECT_FALSE(known) << name;
  }
}

TEST_F(PlainFileXattrFixtureTest, HealthOfAReplicatedFileRendersAsPythonDoes) {
  testing::PlainFileSetup setup;
  setup.layout = testing::MakeLayout(2, 1 << 20, 1, 3, 128 * 1024, 4096, /*open_ended=*/true);
  // A file that already has two segments.
  setup.edit_answer = [](pbrpc::openResponse* answer) { answer->set_file_was_created(false); };
  OpenFile(setup);
  const std::string document = Xattr("kelvane.health");
  const nlohmann::json parsed = nlohmann::json::parse(document);
  EXPECT_EQ(parsed.at("file_id"), global_file_id());
  // The size is 0 although the file has two segments: segments alone do not add to the size.
  EXPECT_EQ(parsed.at("file_size"), 0);
  EXPECT_EQ(parsed.at("redundancy"), "replicated");
  EXPECT_EQ(parsed.at("status"), "OK");
  // ASSERT, because the next check reads element 0.
  ASSERT_EQ(parsed.at("segments").size(), file()->segment_count());
  EXPECT_EQ(parsed.at("segments")[0].at("status"), "OK");
  const std::string python = PythonRendering(document);
  if (python.empty()) GTEST_SKIP() << "python3 is not available";
  EXPECT_EQ(document, python);
}

// The count of 1 agrees with CountObjects, which gives 1 for size 0, while no object is listed as
// changed.
TEST_F(PlainFileXattrFixtureTest, ChangedObjectsOfAnEmptyFileCountOneObject) {
  OpenFile();
  EXPECT_EQ(Xattr("kelvane.changed_objects"),
            "{\n"
            "\"file_version\" : \"0\", \n"
            "\"base_version\" : \"0\", \n"
            "\"number_of_objects\" : 1,\n"
            "\"changed_objects\" : []\n"
            "}\n");
}

TEST_F(PlainFileXattrFixtureTest, ChangedObjectsOfAWrittenFileNameTheWrittenObjects) {
  OpenFile();
  // This has to equal the object size of the opened file. The second write starts at 262144 + 5
  // and ends at 262159, inside the third object, so the count is 3 although only two objects hold
  // data.
  constexpr int64_t kObject = 128 * 1024;
  ASSERT_EQ(Write(0, std::string(10, 'a'), /*sync=*/true), 10);
  ASSERT_EQ(Write(2 * kObject + 5, std::string(10, 'b'), /*sync=*/true), 10);
  // Objects 0 and 2 changed since version 0; object 1 was never written.
  EXPECT_EQ(Xattr("kelvane.changed_objects"),
            "{\n"
            "\"file_version\" : \"0\", \n"
            "\"base_version\" : \"1\", \n"
            "\"number_of_objects\" : 3,\n"
            "\"changed_objects\" : [0,2]\n"
            "}\n");
}

TEST_F(PlainFileXattrFixtureTest, MixedLayoutsRefuseChangedObjectsAndShowInHealth) {
  testing::PlainFileSetup setup;
  setup.layout = testing::MakeLayout(2, 1 << 20, 1, 3, 128 * 1024, 4096, /*open_ended=*/true);
  // A second segment with another stripe count is enough to make the layout mixed; no coded
  // segment is needed. The assertion after opening makes sure that the test really has such a
  // file.
  setup.layout.segments[1].stripe_count = 2;
  setup.edit_answer = [](pbrpc::openResponse* answer) { answer->set_file_was_created(false); };
  OpenFile(setup);
  ASSERT_TRUE(file()->mixed_layout());
  // The capture has to exist before the attribute is read, since the message is logged during that
  // call.
  testing::LogCapture log;
  // A try block instead of EXPECT_THROW, because the text of the exception is checked too. The
  // exception says only "Not supported"; the reason and the file id are in the log.
  try {
    Xattr("kelvane.changed_objects");
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_STREQ(e.what(), "Not supported");
  }
  EXPECT_EQ(log.Count(global_file_id() +
                      ": kelvane.changed_objects attribute is not supported for mixed file layouts"),
            1);
  // Only the changed objects are refused. The health of the same file is still answered.
  EXPECT_EQ(nlohmann::json::parse(Xattr("kelvane.health")).at("redundancy"), "mixed");
}

TEST_F(PlainFileXattrFixtureTest, LocksAreListedFromTheStorageService) {
  OpenFile();
  EXPECT_EQ(Xattr("kelvane.locks"), "[\n]\n");
  // Each lock is put on every device of the stripe, as the test does not rely on which of them is
  // asked. The list must still show it once.
  for (int64_t device : StripeDevices(0, 0)) {
    cluster_.PutLock(device, StripeFileId(0, 0), standin::MakeLock("c1/4711:o9", 0, 10, true));
    cluster_.PutLock(device, StripeFileId(0, 0), standin::MakeLock("c1:o9", 20, 5, false));
    cluster_.PutLock(device, StripeFileId(0, 0), standin::MakeLock("o9", 40, -1, true));
  }
  const std::string listed = Xattr("kelvane.locks");
  // These texts are written out because the comparison below builds its expected value with
  // FormatLockList itself, and so could not notice a mistake in the owner text.
  EXPECT_THAT(listed, HasSubstr("\"owner\" : \"lock: {client: c1, owner: o9, pid: 4711}\""));
  EXPECT_THAT(listed, HasSubstr("\"owner\" : \"lock: {client: c1, owner: o9, pid: NA}\""));
  EXPECT_THAT(listed, HasSubstr("\"owner\" : \"o9\""));
  EXPECT_EQ(listed, maintenance::FormatLockList({standin::MakeLock("c1/4711:o9", 0, 10, true),
                                                 standin::MakeLock("c1:o9", 20, 5, false),
                                                 standin::MakeLock("o9", 40, -1, true)}));
}

TEST_F(PlainFileXattrFixtureTest, LocksWithoutLockManagerAreAnEmptyList) {
  testing::PlainFileSetup setup;
  setup.with_lock_manager = false;
  OpenFile(setup);
  // The longer name is answered as well, so this attribute goes by its prefix, unlike
  // kelvane.health or kelvane.ec_state.
  EXPECT_EQ(Xattr("kelvane.locks.anything"), "[\n]\n");
}

TEST_F(PlainFileXattrFixtureTest, MaintenanceCommandsRefuseStrangers) {
  testing::PlainFileSetup setup;
  setup.edit_answer = [](pbrpc::openResponse* answer) {
    answer->mutable_stat()->mutable_posix_attrs()->set_owner("alice");
  };
  OpenFile(setup);
  for (const char* name : {"kelvane.ec_catchup", "kelvane.ec_check_consistency"}) {
    std::string value;
    {
      // The inner block ends the stranger before the owner is created. Otherwise both would be set
      // on this thread at once.
      NamedCaller stranger("bob");
      // A refusal leaves GetClientXattr as an exception with EACCES, whereas a catch-up that runs
      // and fails is reported in the value.
      try {
        file()->GetClientXattr(name, &value);
        ADD_FAILURE() << name << " ran for a stranger: " << value;
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(e.posix_errno(), EACCES) << name;
        EXPECT_THAT(e.what(), HasSubstr(global_file_id())) << name;
      }
    }
    NamedCaller owner("alice");
    EXPECT_NO_THROW(file()->GetClientXattr(name, &value)) << name;
    // No coded segment: nothing to catch up and nothing to check.
    EXPECT_EQ(value, std::string(name) == "kelvane.ec_catchup" ? "SUCCESS" : "") << name;
  }
}

}  // namespace plain_file_xattr_test
}  // namespace kelvane
