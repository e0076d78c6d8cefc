// Truncation of a stripe through its cache against the stand-in storage cluster: the skip of
// truncations that are not newer, the cut of the cached objects, the check of the storage
// answer (with secrets masked in its error text) and the coded stripes' truncation.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "cache/cached_object.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_fixture.h"
#include "cache/object_cache_io.h"
#include "base/range.h"
#include "cache/read_result.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "rpc/rpc_channel_interface.h"
#include "standin/storage_service.h"
#include "testing/byte_pattern.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "threads/mutex.h"

namespace kelvane {
namespace truncate_test {

using standin::StorageCluster;
using testing::LogCapture;
using testing::MetricValue;
using testing::Pattern;
using testing::StripeSetup;
using Fault = StorageCluster::Fault;
using FaultKind = StorageCluster::FaultKind;

// A 10,000-byte file fills objects 0 and 1 (bytes 0 to 8191) and ends in object 2 with 10000 -
// 8192 = 1,808 bytes, so object 3 and higher lie behind its end. The object numbers expected in
// the tests follow from this size.
constexpr int64_t kObjectSize = 4096;
constexpr int32_t kBlockSize = 1024;

// A stripe cache whose table a test can list.
class InspectableCache : public ObjectCacheIO {
 public:
  using ObjectCacheIO::ObjectCacheIO;

  // The numbers of the cached objects, ascending.
  std::vector<int64_t> CachedObjects() {
    // The table is walked under the cache's lock, as other threads may change it. Sorting then
    // makes the result independent of the table's own order, so tests can compare it with a
    // literal list.
    CacheLock lock(this);
    std::vector<int64_t> numbers;
    for (const auto& [object_no, object] : cache_) numbers.push_back(object_no);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }
};

// Tests call Build first, which makes the stripe, its cache and the stored bytes. They then shape
// the cache with CacheObjects or SetLocalSize, truncate, and compare three views of the outcome:
// the cached object numbers, the local size record and the record of device 1.
class TruncateTest : public testing::ObjectCacheFixture {
 protected:
  // A stripe of 4 KiB objects of 1 KiB blocks, `size` bytes long on the devices and in the
  // cache (size record at epoch 0), with `size` bytes of file data stored.
  void Build(int64_t size, bool is_ec_file = false, const std::string& file_id = "stripe-file") {
    StripeSetup setup;
    setup.object_size = kObjectSize;
    setup.block_size = kBlockSize;
    setup.initial_size = size;
    setup.is_ec_file = is_ec_file;
    setup.file_id = file_id;
    // The stripe has to exist before the cache is replaced, because CacheParameters and the later
    // Store rely on what is set up here.
    SetUpStripe(setup);
    // The fixture's cache is still empty: one the test can list takes its place.
    cache_.reset();
    // Both pointers share one cache: the fixture's helpers go through cache_, while inspectable_
    // gives access to CachedObjects. In a test that builds repeatedly, this assignment also lets
    // go of the previous cache.
    cache_ = inspectable_ = std::make_shared<InspectableCache>(CacheParameters());
    // Epoch 0 leaves room for a truncation with epoch 1 or higher to count as newer.
    SetLocalSize(size, 0);
    stored_ = Pattern('a', size);
    if (size > 0) Store(0, stored_);
  }

  // Changes the stripe's local record by feeding it a made-up storage answer. The device's record
  // stays as it is, so a test can let the two differ.
  void SetLocalSize(int64_t size, int64_t epoch) {
    pbrpc::OSDWriteResponse record;
    record.set_size_in_bytes(size);
    record.set_truncate_epoch(epoch);
    cache_->file_size_holder()->SetFromResponse(record);
  }

  // Caches the objects (nothing read yet).
  void CacheObjects(const std::vector<int64_t>& objects) {
    // Each object is looked up and its reference given back at once, so it stays in the table
    // without a user who could hold up its removal.
    for (int64_t object_no : objects) Release(Object(object_no));
  }

  // What a read of [0, size) of the object through the cache delivers (clamped to the file).
  std::string ReadObject(int64_t object_no, int64_t size) {
    CachedObject* object = Object(object_no);
    // The buffer starts as 'x' rather than zeros, so a range that should read as zeros but was not
    // filled shows up in the comparison.
    std::string out(static_cast<size_t>(size), 'x');
    ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(out.data()));
    const int64_t bytes = object->Read(Range(0, size), collector.GetView(), false, nullptr);
    Release(object);
    // Cutting the buffer to the returned count makes the file end visible: a 4,096-byte read of
    // object 2 in a 10,000-byte file gives a string of 1,808 bytes.
    out.resize(static_cast<size_t>(bytes));
    return out;
  }

  // (size, epoch) of the stripe's own record and of device 1's.
  std::pair<int64_t, int64_t> Local() {
    // Comparing this pair with the one from OnDevice shows whether a truncation changed the cache,
    // the storage or both.
    const FileSizeRecord record = cache_->file_size_holder()->GetRealFileSize();
    return {record.logical_size_in_bytes(), record.truncate_epoch()};
  }
  std::pair<int64_t, int64_t> OnDevice() {
    const pbrpc::OSDWriteResponse record = cluster_.SizeRecord(1, setup_.file_id);
    return {record.size_in_bytes(), record.truncate_epoch()};
  }

  // The next truncate answer carries {bytes, epoch}, or no size record for bytes < 0.
  void AnswerTruncateWith(int64_t bytes, int64_t epoch) {
    Fault fault;
    fault.kind = FaultKind::kAnswerSize;
    // Limiting the fault to the truncate procedure leaves reads and writes of the same test
    // unaffected.
    fault.proc_id = StorageCluster::kTruncateProcId;
    fault.bytes = bytes;
    fault.truncate_epoch = epoch;
    cluster_.AddFault(fault);
  }

  std::shared_ptr<InspectableCache> inspectable_;
  std::string stored_;
};

// The text begins with the failed condition as it is spelled in the checking code, so renaming a
// variable there changes it. It also contains Build's default file id. Tests compare it as a
// prefix because the printed request and answer follow.
const char kInvalidAnswerText[] =
    "IsValidTruncateResponse(response, truncate_epoch, new_file_size) has failed: Truncate "
    "(f:stripe-file) response is missing a valid file size update. request:";

TEST_F(TruncateTest, TruncationThatIsNotNewerIsCountedWarnedAndSkipped) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t epoch;
    bool replayed;
  };
  // The local record is 10,000 bytes at epoch 5. Equal size and epoch count as a replay, while a
  // different size at epoch 5 or the older epoch 4 counts as reordered.
  const Case cases[] = {
      {"same size and epoch", 10000, 5, true},
      {"same epoch, other size", 8000, 5, false},
      {"older epoch", 10000, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(10000);
    // Raises the local epoch to 5 without telling the device, since the decision to skip is made
    // from the local record.
    SetLocalSize(10000, 5);
    CacheObjects({0, 2});
    cluster_.ClearRequests();
    // The counters carry on from case to case, so the test compares differences from these
    // starting values.
    const int64_t replayed = MetricValue("/client/cache/replayed_truncate_operations");
    const int64_t reordered = MetricValue("/client/cache/reordered_truncate_operations");
    LogCapture log;

    cache_->Truncate(c.size, c.epoch);

    EXPECT_EQ(MetricValue("/client/cache/replayed_truncate_operations"),
              replayed + (c.replayed ? 1 : 0));
    EXPECT_EQ(MetricValue("/client/cache/reordered_truncate_operations"),
              reordered + (c.replayed ? 0 : 1));
    const std::string text = "stripe-file skip truncate to " + std::to_string(c.size) +
                             " with epoch " + std::to_string(c.epoch) +
                             " as truncate epoch is not updated ";
    // The warning must appear exactly once. The loop below then picks out that line to check its
    // level, the size record it prints and its closing advice.
    ASSERT_EQ(log.Count(text), 1);
    for (const std::string& line : log.lines()) {
      if (line.find(text) == std::string::npos) continue;
      // The rfind with position 0 matches at the start of the line only, which makes it a prefix
      // test for the warning level.
      EXPECT_EQ(line.rfind("[ W", 0), 0u) << line;
      EXPECT_NE(line.find("logical_size_in_bytes: 10000 truncate_epoch: 5"), std::string::npos)
          << line;
      EXPECT_NE(line.find(". Please use locks to synchronize your applications"),
                std::string::npos)
          << line;
    }
    // A skipped truncation leaves no trace: no request goes out, the size record and the cached
    // objects stay as they were, and no size is reported to the sink.
    EXPECT_TRUE(cluster_.requests().empty());
    EXPECT_EQ(Local(), std::make_pair(int64_t{10000}, int64_t{5}));
    EXPECT_EQ(inspectable_->CachedObjects(), (std::vector<int64_t>{0, 2}));
    EXPECT_TRUE(sink_.records().empty());
  }
}

TEST_F(TruncateTest, GrowingExtendsTheOldEndAndMakesTheNewEndObject) {
  Build(10000);
  // Object 2 is the old end-of-file object (1,808 bytes) with a dirty write in it; 4, 5 and
  // 7 lie behind the old end.
  const std::string written = Pattern('w', 500);
  CachedObject* two = Object(2);
  // Reading first loads the object's 1,808 bytes, so the write below changes an object that
  // already holds data. The reference in `two` keeps it in use meanwhile.
  ASSERT_EQ(ReadObject(2, kObjectSize), stored_.substr(8192));
  // Covers bytes 100 to 599 of object 2, which are bytes 8292 to 8791 of the file. The data stays
  // dirty in the cache across the truncation.
  two->Write(100, 500, written.data(), /*deallocate=*/false);
  Release(two);
  CacheObjects({4, 5, 7});
  const int64_t truncations = MetricValue("/client/cache/truncate_operations");

  // The new end falls in object 4, since 20000 = 4 * 4096 + 3616. Objects 5 and 7 lie behind it
  // too and must go, while object 2 has to grow from 1,808 bytes to its full size.
  cache_->Truncate(20000, 1);

  const std::vector<StorageCluster::Request> requests =
      cluster_.requests(StorageCluster::kTruncateProcId);
  ASSERT_EQ(requests.size(), 1u);
  const osd::StorageServiceRequest& request = requests[0].request;
  EXPECT_EQ(request.truncate_request().new_file_size(), 20000);
  EXPECT_EQ(request.truncate_request().truncate_epoch(), 1);
  // This stripe is not coded and the call names no lock owner, so neither the coding options nor
  // an owner id may appear in the request.
  EXPECT_FALSE(request.truncate_request().has_truncate_ec_options());
  EXPECT_FALSE(request.has_lock_owner_id());
  // Each prepared call must also be finished, or whatever the callbacks took for it would stay
  // taken.
  EXPECT_EQ(prepare_calls(), finish_calls());

  EXPECT_EQ(MetricValue("/client/cache/truncate_operations"), truncations + 1);
  // Object 3 lies between the old and the new end but was not cached, and growing does not create
  // it.
  EXPECT_EQ(inspectable_->CachedObjects(), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(Local(), std::make_pair(int64_t{20000}, int64_t{1}));
  EXPECT_EQ(OnDevice(), std::make_pair(int64_t{20000}, int64_t{1}));
  ASSERT_FALSE(sink_.records().empty());
  // The sink's last record is what counts here, as earlier records may precede it.
  EXPECT_EQ(sink_.records().back().logical_size_in_bytes(), 20000);
  EXPECT_EQ(sink_.records().back().truncate_epoch(), 1);

  // Object 2 is whole now: its old bytes (with the dirty write), then zeros.
  std::string expected = stored_;
  // Builds the expected file as a plain string: the stored bytes, the dirty write laid over them,
  // then zeros from byte 10,000 up to 20,000.
  expected.replace(8192 + 100, 500, written);
  expected.resize(20000, '\0');
  // The read crosses the old end: bytes 0 to 1807 of the object come from the old file and bytes
  // 1808 to 4095 must be zeros.
  EXPECT_EQ(ReadObject(2, kObjectSize), expected.substr(8192, kObjectSize));
  // Object 4 ends the file with 3,616 bytes.
  EXPECT_EQ(ReadObject(4, kObjectSize), std::string(3616, '\0'));

  // The dirty write still reaches the storage service, and nothing behind the old end.
  two = Object(2);
  {
    // WriteBackUnmutexed expects the caller to hold the object's mutex and gets the lock passed
    // in. Its result true says that there was dirty data to write.
    ObjectLock lock(two->mutex());
    EXPECT_TRUE(two->WriteBackUnmutexed(&lock, /*sync=*/false, /*direct=*/false,
                                        /*notify_close=*/false));
  }
  Release(two);
  // Compares the whole 20,000 bytes on the storage, so a write-back that put wrong bytes into the
  // grown range would be noticed as well.
  EXPECT_EQ(Stored(), expected);
}

TEST_F(TruncateTest, TruncateToZeroDropsEveryObject) {
  // Runs the same sequence for both ways of creating an object, because the accounting of
  // allocated bytes checked below has to return to zero for either.
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked objects" : "full objects");
    Build(10000);
    // A dirty object, a clean one holding data and one behind the end.
    CachedObject* zero = Object(0, blocked);
    // The dirty bytes belong to a range that the truncation removes, so the object has to go
    // although it was not written back.
    zero->Write(10, 100, Pattern('d', 100).data(), /*deallocate=*/false);
    Release(zero);
    ASSERT_EQ(ReadObject(1, kObjectSize), stored_.substr(4096, kObjectSize));
    Release(Object(3, blocked));

    cache_->Truncate(0, 7);

    EXPECT_TRUE(inspectable_->CachedObjects().empty());
    // The object count and the allocated bytes are kept apart from the table, so an empty table
    // alone would not prove that they were reduced too.
    EXPECT_EQ(cache_->cached_object_count(), 0);
    EXPECT_EQ(cache_->current_cache_size_allocated_bytes(), 0);
    EXPECT_EQ(Local(), std::make_pair(int64_t{0}, int64_t{7}));
    EXPECT_EQ(OnDevice(), std::make_pair(int64_t{0}, int64_t{7}));
  }
}

TEST_F(TruncateTest, AnswerMustConfirmTheRequestedSizeOrANewerEpoch) {
  struct Case {
    const char* name;
    int64_t answer_size;  // < 0: no size record
    int64_t answer_epoch;
    bool accepted;
  };
  // The request asks for 5,000 bytes at epoch 3. At epoch 3 the answer needs at least that size,
  // so 4,999 fails and 6,000 passes. At epoch 4 a later truncation has taken place, so even 1,000
  // is accepted.
  const Case cases[] = {
      {"same epoch, smaller size", 4999, 3, false},
      {"no size record", -1, 0, false},
      {"newer epoch, smaller size", 1000, 4, true},
      {"same epoch, larger size", 6000, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(10000);
    CacheObjects({0, 1, 2});
    AnswerTruncateWith(c.answer_size, c.answer_epoch);
    LogCapture log;

    if (!c.accepted) {
      try {
        cache_->Truncate(5000, 3);
        // Does not throw, so a missing exception is recorded as a failure here and the checks
        // after the try block still run.
        ADD_FAILURE() << "no error";
      } catch (const KelvaneException& e) {
        const std::string text = e.what();
        // The error text must begin with the failed check and also contain the request's values
        // and the answer, which is what makes a refused answer traceable from the message.
        EXPECT_EQ(text.rfind(kInvalidAnswerText, 0), 0u) << text;
        EXPECT_NE(text.find("new_file_size: 5000 truncate_epoch: 3"), std::string::npos)
            << text;
        EXPECT_NE(text.find(" response: "), std::string::npos) << text;
        EXPECT_EQ(log.Count(std::string("Throwing as ") + kInvalidAnswerText), 1);
      }
      // The cache is left as it was.
      EXPECT_EQ(inspectable_->CachedObjects(), (std::vector<int64_t>{0, 1, 2}));
      // For a stripe that is not coded the local size changes after the answer was accepted, so a
      // rejected answer leaves 10,000 bytes at epoch 0.
      EXPECT_EQ(Local(), std::make_pair(int64_t{10000}, int64_t{0}));
      EXPECT_TRUE(sink_.records().empty());
    } else {
      cache_->Truncate(5000, 3);
      // The cache follows the answer.
      EXPECT_EQ(Local(), std::make_pair(c.answer_size, c.answer_epoch));
      // The cut follows the answer's size, not the requested 5,000: 1,000 bytes end in object 0,
      // and 6,000 bytes end in object 1, which covers bytes 4096 to 8191. Object 2 goes in both
      // cases.
      const std::vector<int64_t> kept =
          c.answer_size <= kObjectSize ? std::vector<int64_t>{0} : std::vector<int64_t>{0, 1};
      EXPECT_EQ(inspectable_->CachedObjects(), kept);
    }
    // Holds for rejected answers too: the exception must not bypass the finishing of the call.
    EXPECT_EQ(prepare_calls(), finish_calls());
  }
}

TEST_F(TruncateTest, RequestAndAnswerInTheErrorTextHideTheCapabilitySignature) {
  Build(10000);
  const std::string signature = "SIGNATURE-7f3a";
  pbrpc::FileAccessCapability capability;
  capability.set_global_file_id("capability-file");
  // The signature is the part that must not be printed, while the file id set above is expected to
  // stay readable.
  capability.set_signature(signature);
  // The envelope as the file layer fills it, with the file's capability.
  client_->channel()->SetPrepareCallback(
      [this, capability](google::protobuf::Message* message, const std::string&,
                         pbrpc::RPCHeader::ErrorResponse*) {
        auto* request = dynamic_cast<osd::StorageServiceRequest*>(message);
        // Messages of other types pass through unchanged.
        if (request == nullptr) return;
        request->set_storage_file_id(setup_.file_id);
        pbrpc::OnDiskFormat* format = request->mutable_on_disk_format();
        format->set_block_size_bytes(setup_.block_size);
        format->set_object_size_bytes(setup_.object_size);
        format->set_crc_method(static_cast<pbrpc::OnDiskFormat::CrcMethod>(setup_.crc_method));
        // Clearing first keeps the set at exactly one device even if the callback runs more than
        // once on a message.
        request->mutable_replica_set()->Clear();
        request->mutable_replica_set()->set_version(1);
        request->mutable_replica_set()->add_device_id(1);
        request->set_device_id(1);
        *request->mutable_access_capability() = capability;
      });
  // An answer without a size record makes the check fail, and its error text prints both the
  // request and the answer.
  AnswerTruncateWith(-1, 0);
  LogCapture log;

  std::string text;
  try {
    // If nothing is thrown, the text stays empty and the prefix check below fails.
    cache_->Truncate(5000, 3);
  } catch (const KelvaneException& e) {
    text = e.what();
  }

  // The capability went out with its signature ...
  const std::vector<StorageCluster::Request> requests =
      cluster_.requests(StorageCluster::kTruncateProcId);
  ASSERT_EQ(requests.size(), 1u);
  // Masking must work on the printed form alone: the request itself still needs the real
  // signature.
  EXPECT_EQ(requests[0].request.access_capability().signature(), signature);
  // ... and is printed without it.
  EXPECT_EQ(text.rfind(kInvalidAnswerText, 0), 0u) << text;
  // Finding the file id proves that the capability was printed at all. Without this, the absence
  // of the signature would say nothing.
  EXPECT_NE(text.find("capability-file"), std::string::npos) << text;
  EXPECT_NE(text.find(rpc::kSecretMask), std::string::npos) << text;
  EXPECT_EQ(text.find(signature), std::string::npos) << text;
  EXPECT_EQ(log.Count("Throwing as "), 1);
  // The same error is also logged, so the log has to be free of the signature as well.
  EXPECT_EQ(log.Count(signature), 0);
}

TEST_F(TruncateTest, CodedStripeCutsItsCacheBeforeTheStorageServiceAnswers) {
  Build(10000, /*is_ec_file=*/true);
  CacheObjects({0, 1, 2});
  Fault refusal;
  refusal.kind = FaultKind::kError;
  refusal.proc_id = StorageCluster::kTruncateProcId;
  refusal.error_type = pbrpc::IO_ERROR;
  refusal.message = "device failed";
  cluster_.AddFault(refusal);

  // The refusal reaches the caller as an exception, yet the checks below find the cache already
  // cut.
  EXPECT_THROW(cache_->Truncate(5000, 3, /*commit_id=*/9, /*repair_overwrite=*/false, nullptr,
                                "owner-1"),
               KelvaneException);

  // 5,000 bytes end in object 1, so object 2 is gone and the local record reads 5,000 at epoch 3
  // despite the failure. A stripe that is not coded would still hold its old state here.
  EXPECT_EQ(inspectable_->CachedObjects(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(Local(), std::make_pair(int64_t{5000}, int64_t{3}));
  EXPECT_EQ(prepare_calls(), finish_calls());
  const std::vector<StorageCluster::Request> requests =
      cluster_.requests(StorageCluster::kTruncateProcId);
  ASSERT_EQ(requests.size(), 1u);
  const osd::StorageServiceRequest& request = requests[0].request;
  EXPECT_EQ(request.lock_owner_id(), "owner-1");
  EXPECT_EQ(request.truncate_request().new_file_size(), 5000);
  EXPECT_EQ(request.truncate_request().truncate_epoch(), 3);
  EXPECT_EQ(request.truncate_request().truncate_ec_options().ec_commit_id(), 9);
  EXPECT_FALSE(request.truncate_request().truncate_ec_options().repair_overwrite());
}

TEST_F(TruncateTest, CodedStripeChecksTheAnswerAndRepairNeedsTheExactRecord) {
  struct Case {
    const char* name;
    int64_t size;
    bool repair;
    int64_t answer_size;  // 0 with answer_epoch 0: the device's own record
    int64_t answer_epoch;
    const char* error;    // the start of the error text; empty: accepted
  };
  // A repair demands exactly the requested size and epoch, so epoch 4 is refused even with the
  // right size. Without repair the looser rule holds: epoch 4 passes, but 4,000 bytes at epoch 3
  // fail.
  const Case cases[] = {
      {"repair, exact answer", 5000, true, 0, 0, ""},
      {"repair, newer epoch", 5000, true, 5000, 4,
       "response.file_size_update().size_in_bytes() == new_file_size && "
       "response.file_size_update().truncate_epoch() == new_truncate_epoch has failed: "
       "Data service rejected truncate stripe-file to 5000 truncate_epoch: 3. File size on "
       "storage: size_in_bytes: 5000 truncate_epoch: 4"},
      {"no repair, newer epoch", 5000, false, 5000, 4, ""},
      {"same epoch, smaller size", 5000, false, 4000, 3,
       "IsValidTruncateResponse(response, new_truncate_epoch, new_file_size) has failed: "
       "Truncate (f:stripe-file) response is missing a valid file size update. request:"},
      {"to zero", 0, false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(10000, /*is_ec_file=*/true);
    // With both values zero no fault is added, and the device answers with the record it really
    // has after truncating.
    if (c.answer_size != 0 || c.answer_epoch != 0) {
      AnswerTruncateWith(c.answer_size, c.answer_epoch);
    }
    LogCapture log;

    std::string error;
    try {
      cache_->Truncate(c.size, 3, /*commit_id=*/2, c.repair, nullptr, "owner-2");
    } catch (const KelvaneException& e) {
      error = e.what();
    }

    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
      // An accepted answer with a newer epoch updates the local record: a request at epoch 3
      // answered with epoch 4 ends at 4.
      const int64_t epoch = c.answer_epoch != 0 ? c.answer_epoch : 3;
      EXPECT_EQ(Local(), std::make_pair(c.size, epoch));
    } else {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_EQ(log.Count(std::string("Throwing as ") + c.error), 1);
      // The local size was cut before the answer came.
      EXPECT_EQ(Local(), std::make_pair(c.size, int64_t{3}));
    }
    const std::vector<StorageCluster::Request> requests =
        cluster_.requests(StorageCluster::kTruncateProcId);
    ASSERT_EQ(requests.size(), 1u);
    // Truncating to zero sets the repair flag in the request even when the caller did not ask for
    // it.
    EXPECT_EQ(requests[0].request.truncate_request().truncate_ec_options().repair_overwrite(),
              c.repair || c.size == 0);
    // The coded segment reports sizes itself.
    EXPECT_TRUE(sink_.records().empty());
    // Requests of this case must go, as the next one again expects exactly one truncate request.
    cluster_.ClearRequests();
    cluster_.ClearFaults();
  }
}

TEST_F(TruncateTest, TruncateInCacheLockedCutsOnlyTheCache) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t epoch;
    std::vector<int64_t> kept;
  };
  // A size of 13,000 ends in object 3 (12288 + 712), so 3 stays and 5 goes. With the size
  // unchanged nothing is cut, and even object 5 behind the end stays while the epoch rises to 4.
  const Case cases[] = {
      {"shrink", 5000, 2, {0, 1}},
      {"grow", 13000, 2, {0, 1, 2, 3}},
      {"same size records the epoch", 10000, 4, {0, 1, 2, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(10000);
    // Loads object 1 with data, so that the check at the end can tell a kept object from one that
    // lost its content.
    ASSERT_EQ(ReadObject(1, kObjectSize), stored_.substr(4096, kObjectSize));
    CacheObjects({0, 2, 3, 5});
    cluster_.ClearRequests();
    const int64_t truncations = MetricValue("/client/cache/truncate_operations");

    cache_->TruncateInCacheLocked(c.size, c.epoch);

    EXPECT_EQ(MetricValue("/client/cache/truncate_operations"), truncations + 1);
    EXPECT_EQ(inspectable_->CachedObjects(), c.kept);
    EXPECT_EQ(Local(), std::make_pair(c.size, c.epoch));
    // The storage side is left alone: no request was sent, and the device still has 10,000 bytes
    // at epoch 0.
    EXPECT_TRUE(cluster_.requests().empty());
    EXPECT_EQ(OnDevice(), std::make_pair(int64_t{10000}, int64_t{0}));
    // A kept whole object keeps its data (a cut one would read the storage's longer file).
    if (c.size >= 2 * kObjectSize) {
      EXPECT_EQ(ReadObject(1, kObjectSize), stored_.substr(kObjectSize, kObjectSize));
    }
  }
}

}  // namespace truncate_test
}  // namespace kelvane
