// The short and JSON dumps of the stripe state, its health report and the lost-stripe check.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "ec/ec_state_holder.h"
#include "testing/scoped_temp_dir.h"

namespace kelvane {
namespace ec_state_holder_dump_test {

// Builds a 4+2 state of segment 2 from pairs of health and commit id, each stripe holding one
// object at its own commit id. The default of -1 for `dirty_stripe` matches no index, so no stripe
// is dirty.
std::unique_ptr<EcStateHolder> Holder(const std::vector<std::pair<StripeHealth, int64_t>>& stripes,
                                      int64_t dirty_stripe = -1) {
  auto holder = std::make_unique<EcStateHolder>("dir/file", 2, 4 * 4096 * 10, 4, 2, 1024, 4096,
                                                1, 10, false, 1, nullptr);
  auto states = std::make_unique<StripeStates>();
  for (size_t i = 0; i < stripes.size(); ++i) {
    StripeState s;
    s.health = stripes[i].first;
    s.ec_state.set_commit_id(stripes[i].second);
    s.ec_state.add_object_commit_ids(stripes[i].second);
    if (static_cast<int64_t>(i) == dirty_stripe) {
      s.ec_state.set_dirty(true);
      // Replaces the entry added above, so the add must come first. A dirty stripe at commit id 7
      // thus holds an object at 8, written after the last commit.
      s.ec_state.set_object_commit_ids(0, stripes[i].second + 1);
    }
    states->push_back(s);
  }
  holder->Update(&states);
  return holder;
}

// Short names keep the stripe tables readable. OUTDATED needs none: Update derives it for a
// HEALTHY stripe whose commit id is behind, such as 6 among stripes at 7.
constexpr StripeHealth H = StripeHealth::HEALTHY;
constexpr StripeHealth U = StripeHealth::UNKNOWN;
constexpr StripeHealth L = StripeHealth::LOST;

TEST(EcStateHolderDumpTest, ShortFormOfTheDocumentedState) {
  auto holder = Holder({{H, 7}, {H, 7}, {H, 7}, {H, 6}, {H, 7}, {L, 0}}, /*dirty_stripe=*/4);
  // The current commit id stands in brackets, and || separates data from parity stripes. Stripe 3
  // was passed in as HEALTHY at 6 and shows as 6O; the d marks the dirty stripe 4.
  EXPECT_EQ(holder->ShortDebugString(), "[7] 7H 7H 7H 6O || 7Hd 0L");
}

TEST(EcStateHolderDumpTest, LongFormParsesWithItsMembersInOrder) {
  auto holder = Holder({{H, 7}, {H, 7}, {H, 7}, {H, 6}, {H, 7}, {L, 0}}, 4);
  testing::ScopedTempDir dir;
  const std::string path = dir.path() + "/dump.json";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // script opens it.
  std::ofstream(path) << holder->DebugString(true);
  // Python's own parser: member order, the indent of 4 and the stripe members.
  const std::string script =
      "import json,sys\n"
      "t=open(sys.argv[1]).read()\n"
      "d=json.loads(t)\n"
      "assert list(d)==['segment_commit_id','segment_size','object_size','block_size',"
      "'data_stripes','parity_stripes','stripes','summary'],list(d)\n"
      "assert t.split('\\n')[1].startswith('    \"segment_commit_id\": 7'),t\n"
      "s=d['stripes']\n"
      "assert list(s)==['0','1','2','3','4','5']\n"
      "assert list(s['4'])==['type','dirty','ungracefully_closed','regenerate_truncate_zero',"
      "'stripe_commit_id','object_commit_ids','stripe_health'],list(s['4'])\n"
      "assert s['4']['type']=='PARITY' and s['4']['dirty'] and s['4']['object_commit_ids']==[8]\n"
      "assert s['3']['stripe_health']=='OUTDATED' and s['5']['stripe_health']=='LOST'\n"
      "assert list(d['summary'])==['status','details','ec_state']\n";
  const std::string script_path = dir.path() + "/check.py";
  std::ofstream(script_path) << script;
  // A failed assert makes python3 exit with a nonzero status, which std::system passes on. The
  // test needs python3 on the path.
  EXPECT_EQ(std::system(("python3 " + script_path + " " + path).c_str()), 0);
  // Without the flag, the dump must leave out the per-object commit ids.
  EXPECT_EQ(holder->DebugString(false).find("object_commit_ids"), std::string::npos);
}

// With 4+2, five usable stripes still allow writing, four allow reading alone, and three are too
// few to restore the data. UNKNOWN stripes are reported as unavailable, LOST ones count as
// outdated in the text.
TEST(EcStateHolderDumpTest, HealthReportRows) {
  struct Case {
    std::vector<std::pair<StripeHealth, int64_t>> stripes;
    const char* status;
    const char* details;
  };
  const Case cases[] = {
      {{{H, 1}, {H, 1}, {H, 1}, {H, 1}, {H, 1}, {H, 1}}, "OK", ""},
      {{{H, 1}, {H, 1}, {H, 1}, {H, 1}, {H, 1}, {U, 0}},
       "OK",
       "File is accessible, but some devices are unavailable. 5 healthy stripes, 1 stripes on "
       "unavailable devices"},
      {{{H, 1}, {H, 1}, {H, 1}, {H, 1}, {U, 0}, {U, 0}},
       "DEGRADED",
       "File can be read, but cannot be written due to unavailable devices. Copy it to make it "
       "accessible immediately or make sure all referenced devices are available and in mode "
       "ONLINE or DRAIN. 4 healthy stripes, 2 stripes on unavailable devices"},
      {{{H, 1}, {H, 1}, {H, 1}, {L, 0}, {L, 0}, {L, 0}},
       "ERROR",
       "File is permanently unreadable and should be deleted. This could be because too many of "
       "its references devices are in mode REGENERATE or DECOMMISSIONED, or the Kelvane Client "
       "had been terminated during the write process and the file could not be restored. 3 "
       "healthy stripes, 3 outdated stripes"},
  };
  for (const Case& c : cases) {
    auto holder = Holder(c.stripes);
    const nlohmann::ordered_json report = holder->GetHealthStatus();
    EXPECT_EQ(report["status"], c.status);
    EXPECT_EQ(report["details"], c.details);
    // The report must embed the same short dump that the holder returns directly.
    EXPECT_EQ(report["ec_state"], holder->ShortDebugString());
  }
}

// Reading tolerates as many lost stripes as there are parity stripes, 2 here, while writing
// tolerates 1. Two lost stripes therefore separate the two modes, and a third makes reading fail
// as well.
TEST(EcStateHolderDumpTest, LostStripeCheckForReadingAndWriting) {
  auto two_lost = Holder({{H, 1}, {H, 1}, {H, 1}, {H, 1}, {L, 0}, {L, 0}});
  // No expectation macro is needed: an exception escaping from this call fails the test.
  two_lost->ThrowIfTooManyLostStripes(false);
  try {
    two_lost->ThrowIfTooManyLostStripes(true);
    FAIL();
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    // Callers can tell this failure from other EIO errors by the EC error code.
    EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_LOST);
    EXPECT_EQ(std::string(e.what()),
              "In total 2 stripes of file dir/file are erroneous on segment 2 with 4+2 code which "
              "can only tolerate up to 1 failing stripes to write. [1] 1H 1H 1H 1H || 0L 0L "
              "Please make sure that all devices and services are available.");
  }
  auto three_lost = Holder({{H, 1}, {H, 1}, {H, 1}, {L, 0}, {L, 0}, {L, 0}});
  try {
    three_lost->ThrowIfTooManyLostStripes(false);
    FAIL();
  } catch (const EcErrorException& e) {
    // The limit for reading is the point here, so the rest of the message, checked in full above,
    // is left out.
    EXPECT_NE(std::string(e.what()).find("tolerate up to 2 failing stripes. "), std::string::npos);
  }
}

}  // namespace ec_state_holder_dump_test
}  // namespace kelvane
