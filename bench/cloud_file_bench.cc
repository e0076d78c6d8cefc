// Range reads of a file at an external location from a local nginx (plain HTTP on loopback)
// against libcurl used directly on the same URL in the same run: one easy handle reused for
// every request (a kept-alive connection, as `curl` does for many ranges of one URL), the body
// copied into the caller's buffer. 8 MiB ranges measure throughput, 4 KiB ranges the cost per
// request. The object is 64 MiB; ranges walk through it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cache/read_result.h"
#include "file/cloud_file.h"
#include "io/credentials_holder.h"

namespace kelvane {
namespace {

// Times ranged reads of one HTTP object through CloudFile and through a bare curl easy handle.
// Both benchmarks get the URL from Server(), whose first call writes the object, starts nginx and
// waits until it accepts connections, all before the timed loop. Each loop reads size bytes at
// offset, stops on a short or failed read, and advances offset modulo kObjectSize. The registered
// sizes, 4096 and 8 << 20, divide kObjectSize, so offset + size never passes the end; a new size
// must divide it too.
constexpr int64_t kObjectSize = 64 << 20;

// Binds to port 0 so that the kernel picks an unused port, then closes the socket so that nginx
// can listen on that port itself.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

// nginx serving one object from a temporary directory, for the whole run.
class Nginx {
 public:
  Nginx() : port_(FreePort()) {
    char pattern[] = "/tmp/cloud_file_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    std::system(("mkdir -p " + dir_ + "/www " + dir_ + "/temp").c_str());
    std::string object(kObjectSize, '\0');
    // The values repeat every 251 bytes, which does not divide 4096, so neighbouring 4 KiB ranges
    // differ: byte 0 is 3, byte 4096 is 61.
    for (int64_t i = 0; i < kObjectSize; ++i) object[i] = static_cast<char>((i * 7 + 3) % 251);
    std::ofstream(dir_ + "/www/object", std::ios::binary) << object;
    // With no daemon and no master process, the forked child itself is the server, so pid_ is the
    // one process the destructor has to stop.
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1;\n"
        << "pid " << dir_ << "/nginx.pid; error_log " << dir_ << "/error.log;\n"
        << "events { worker_connections 256; }\n"
        << "http { access_log off; sendfile on; keepalive_requests 10000000;\n"
        << "  client_body_temp_path " << dir_ << "/temp/b; proxy_temp_path " << dir_
        << "/temp/p; fastcgi_temp_path " << dir_ << "/temp/f; uwsgi_temp_path " << dir_
        << "/temp/u; scgi_temp_path " << dir_ << "/temp/s;\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << dir_ << "/www; } }\n";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/nginx", "/usr/sbin/nginx", "-p", dir_.c_str(), "-e",
            (dir_ + "/error.log").c_str(), "-c", (dir_ + "/nginx.conf").c_str(), nullptr);
      // Reached only when execl fails. _exit skips the atexit handlers and static destructors that
      // the child inherited from the benchmark process.
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Accepts(port_)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no nginx");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Nginx() {
    kill(pid_, SIGKILL);
    // Waits for the process to be gone before its directory is removed, and leaves no zombie.
    waitpid(pid_, nullptr, 0);
    std::system(("rm -rf " + dir_).c_str());
  }

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/object?X-Signature=bench";
  }

 private:
  const uint16_t port_;
  std::string dir_;
  pid_t pid_ = -1;
};

// Destroyed at exit, which stops nginx and removes its directory.
Nginx& Server() {
  static Nginx server;
  return server;
}

// Fills in by hand the open answer that CloudFile takes, with the URL of the nginx object and its
// true size, then reads through the file.
void BM_CloudFileRead(benchmark::State& state) {
  const int64_t size = state.range(0);
  kExternalLocationAllowHttp.Set(true);
  CredentialsHolder holder(nullptr);
  pbrpc::openResponse response;
  pbrpc::FileAccessCapability* capability =
      response.mutable_file_storage_descriptor()->mutable_access_capability();
  capability->set_global_file_id("bench:1");
  capability->set_access_mode(pbrpc::FileAccessCapability::READ_ONLY);
  pbrpc::openResponse::ExternalLocation* location = response.mutable_external_location();
  location->set_object_url(Server().Url());
  location->set_location_type(pbrpc::openResponse::ExternalLocation::S3);
  location->set_location_id("bench");
  location->set_bucket_url("http://127.0.0.1/");
  response.mutable_stat()->mutable_posix_attrs()->set_size(kObjectSize);
  CloudFile file("bench:1", "bench", "http://127.0.0.1/", &holder);
  file.OpenWithPrefetch(0, response, false, nullptr, false, {});

  std::vector<uint8_t> buffer(size);
  int64_t offset = 0;
  for (auto _ : state) {
    ReadResultCollector collector(size, buffer.data());
    if (file.Read(collector.GetView(), Range(offset, size), false, {}, 0, nullptr) != size) {
      state.SkipWithError("short read");
      break;
    }
    // With 8 MiB ranges the offsets run 0, 8, ... 56 MiB, then 64 % 64 = 0 again.
    offset = (offset + size) % kObjectSize;
  }
  state.SetBytesProcessed(state.iterations() * size);
}

struct Destination {
  uint8_t* data;
  int64_t written;
  int64_t size;
};

// Keeps at most destination->size bytes and drops the rest, yet returns the full n: libcurl takes
// a smaller count as a write error and aborts the transfer. With a size of 4096 and 4000 bytes
// written, a piece of 200 adds 96.
size_t CopyBody(char* piece, size_t size, size_t count, void* data) {
  Destination* const destination = static_cast<Destination*>(data);
  const size_t n = size * count;
  const size_t fits = std::min<size_t>(n, destination->size - destination->written);
  std::memcpy(destination->data + destination->written, piece, fits);
  destination->written += static_cast<int64_t>(fits);
  return n;
}

void BM_LibcurlRead(benchmark::State& state) {
  const int64_t size = state.range(0);
  CURL* const easy = curl_easy_init();
  const std::string url = Server().Url();
  std::vector<uint8_t> buffer(size);
  int64_t offset = 0;
  for (auto _ : state) {
    Destination destination{buffer.data(), 0, size};
    // Both ends of an HTTP range are inclusive: offset 4096 with size 4096 gives 4096-8191.
    const std::string range = std::to_string(offset) + "-" + std::to_string(offset + size - 1);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CopyBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &destination);
    // CURLE_OK alone also covers an HTTP error status, since CURLOPT_FAILONERROR is not set; the
    // byte count catches a short body.
    if (curl_easy_perform(easy) != CURLE_OK || destination.written != size) {
      state.SkipWithError("failed read");
      break;
    }
    offset = (offset + size) % kObjectSize;
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(state.iterations() * size);
}

// Time spent waiting on the socket is not CPU time, so rates are taken from the wall clock.
BENCHMARK(BM_CloudFileRead)->Arg(4096)->Arg(8 << 20)->UseRealTime();
BENCHMARK(BM_LibcurlRead)->Arg(4096)->Arg(8 << 20)->UseRealTime();

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
