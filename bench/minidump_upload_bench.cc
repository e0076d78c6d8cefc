// The upload of a 16 MiB dump to the stand-in object store of the tests (python, TLS on
// loopback) against the curl command posting the same form and file to the same store with
// the same CA file. Both sides verify the store's certificate; the store checks every form.
// Needs python3 and curl on the PATH.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/scoped_temp_dir.h"
#include "testing/test_certificate_authority.h"
#include "util/logging.h"
#include "util/minidump_upload.h"

namespace kelvane::minidump_upload_bench {

// The store's arguments, the credentials file and the curl form all take the key pair and bucket
// from these constants, so both sides sign with what the store was started with.
constexpr char kAccessKeyId[] = "AKIDUPLOADBENCH00001";
constexpr char kSecretKey[] = "YmUaI7gbFMUeF6JmD8OpyE1lXOhcAPRhSKPaXKAt";
constexpr char kBucket[] = "crash-reports";
constexpr size_t kDumpBytes = size_t{16} << 20;

// Runs the command through the shell and collects its standard output until end of file. The exit
// status is dropped and a failed popen gives an empty string, so callers must judge success by the
// text.
std::string CommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// C linkage makes this the C library's variable even though it is declared inside a namespace.
extern "C" char** environ;

// The store, the dump and the credentials, made once; the store is stopped at exit.
class UploadScene {
 public:
  static UploadScene& Get() {
    static UploadScene scene;
    return scene;
  }
  // The pid test matters: kill with -1 would signal every process this user may signal. The body
  // runs before the members are destroyed, so the store is reaped while its directory object still
  // exists.
  ~UploadScene() {
    if (store_pid_ > 0) {
      kill(store_pid_, SIGKILL);
      waitpid(store_pid_, nullptr, 0);
    }
  }

  std::string url;
  std::string ca_file;
  std::string dump_path;
  std::string credentials_file;
  std::string store_dir;

 private:
  UploadScene() : authority_("bench store CA") {
    const testing::IssuedCertificate certificate =
        authority_.Issue("store", "127.0.0.1", "IP:127.0.0.1");
    ca_file = authority_.cert_path();
    store_dir = store_dir_.path();
    const std::string secret_file = store_dir_.WriteFile("secret", kSecretKey);
    const std::string script = std::string(KELVANE_SOURCE_DIR) + "/cpp/test/util/minidump_store.py";
    std::vector<std::string> arguments = {
        "/usr/bin/python3",   script,       store_dir,   certificate.cert_path,
        certificate.key_path, kAccessKeyId, secret_file, kBucket};
    std::vector<char*> argv;
    // These pointers refer into the strings of arguments, which must stay unchanged until
    // posix_spawn returns.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&store_pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      std::abort();
    }
    // The store writes its port once it listens.
    while (testing::ScopedTempDir::ReadFile(store_dir + "/port").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    url = "https://127.0.0.1:" + testing::ScopedTempDir::ReadFile(store_dir + "/port") + "/";
    std::string content(kDumpBytes, '\0');
    // The value grows by 131/128 per byte and the cast keeps its low 8 bits: offset 42 gives 42,
    // offset 43 gives 44. The pattern repeats every 32768 bytes.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
    dump_path = dumps_.WriteFile("bench.dmp", content);
    credentials_file = dumps_.WriteFile("upload.key", std::string(kAccessKeyId) + " " + kSecretKey);
    chmod(credentials_file.c_str(), 0600);
  }

  testing::TestCertificateAuthority authority_;
  testing::ScopedTempDir store_dir_;
  testing::ScopedTempDir dumps_;
  pid_t store_pid_ = -1;
};

void BM_UploadMinidump(benchmark::State& state) {
  UploadScene& scene = UploadScene::Get();
  MinidumpUpload upload(std::filesystem::path(scene.dump_path).parent_path().string(), true,
                        {scene.url, kBucket, scene.credentials_file, scene.ca_file});
  const int fd = open(scene.dump_path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    if (!upload.UploadMinidump(scene.dump_path, "bench", fd, kDumpBytes)) {
      state.SkipWithError("the store refused the upload");
      break;
    }
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDumpBytes));
}
// Wall-clock time is used because the store works in another process, whose CPU time would not be
// counted here.
BENCHMARK(BM_UploadMinidump)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlCommandUpload(benchmark::State& state) {
  UploadScene& scene = UploadScene::Get();
  // Each iteration also times the signing, the base64 pipeline and the start of curl, not just the
  // transfer.
  for (auto _ : state) {
    // The same fields, signed now, as the library signs them.
    const int64_t now = time(nullptr);
    char amz_date[32];
    const time_t seconds = now;
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    strftime(amz_date, sizeof(amz_date), "%Y%m%dT%H%M%SZ", &utc);
    const std::string date_stamp = std::string(amz_date).substr(0, 8);
    const std::string credential =
        std::string(kAccessKeyId) + "/" + date_stamp + "/eu-central-1/s3/aws4_request";
    const std::string policy =
        BuildMinidumpUploadPolicy(kBucket, credential, now, MaxMinidumpUploadBytes());
    // The single quotes keep the shell from interpreting the policy's double quotes. printf adds
    // no trailing newline and -w0 prevents wrapping, so the result is one line that fits into the
    // curl command. The signature covers this encoded text, so the same string must be sent as
    // Policy.
    const std::string encoded = CommandOutput("printf '%s' '" + policy + "' | base64 -w0");
    const std::string signature =
        ComputeAws4Signature(kSecretKey, date_stamp, "eu-central-1", encoded);
    // The body is discarded, so the output is just the status code. The file field comes last
    // because S3 ignores form fields after it.
    const std::string code = CommandOutput(
        "curl -s -o /dev/null -w '%{http_code}' --proto =https --cacert " + scene.ca_file +
        " -F key=bench.dmp -F acl=bucket-owner-full-control"
        " -F Content-Type=application/octet-stream -F X-Amz-server-side-encryption=AES256"
        " -F X-Amz-Credential=" +
        credential +
        " -F X-Amz-Algorithm=AWS4-HMAC-SHA256"
        " -F X-Amz-Date=" +
        amz_date + " -F Policy=" + encoded + " -F X-Amz-Signature=" + signature +
        " -F X-Amz-meta-version=bench -F X-Amz-meta-date=bench"
        " -F X-Amz-meta-os=linux -F file=@" +
        scene.dump_path + " " + scene.url);
    // S3 answers a form upload with 204 unless the form asks for another status; curl prints 000
    // when it got no response.
    if (code != "204") {
      state.SkipWithError(("curl got " + code).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDumpBytes));
}
BENCHMARK(BM_CurlCommandUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace kelvane::minidump_upload_bench

BENCHMARK_MAIN();
