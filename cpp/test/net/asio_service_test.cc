#include "net/asio_service.h"

#include <pthread.h>

#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "net/ssl_options.h"
#include "net/ssl_socket_channel.h"
#include "net/tcp_socket_channel.h"
#include "testing/test_certificate_authority.h"

namespace kelvane::rpc {
namespace asio_service_test {

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(AsioServiceTest, ThreadsAreNamedAndRunTheCompletions) {
  for (int threads : {1, 12}) {
    auto service = std::make_shared<AsioService>(std::make_shared<SSLOptions>(), threads);
    // Each completion blocks until all threads hold one, so every thread reports its name.
    std::mutex mutex;
    std::set<std::string> names;
    std::promise<void> all_seen;
    std::shared_future<void> release = all_seen.get_future().share();
    std::vector<std::promise<void>> done(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) {
      asio::post(service->io_context(), [&, i] {
        {
          std::lock_guard<std::mutex> lock(mutex);
          names.insert(ThreadName());
          if (names.size() == static_cast<size_t>(threads)) all_seen.set_value();
        }
        release.wait();
        done[static_cast<size_t>(i)].set_value();
      });
    }
    for (auto& d : done) d.get_future().wait();
    std::set<std::string> expected;
    for (int i = 0; i < threads; ++i) expected.insert("K-asio-" + std::to_string(i));
    EXPECT_EQ(names, expected);
  }
}

// The last owner may let go on an I/O thread, for example in a completion.
TEST(AsioServiceTest, LastOwnerReleasedOnAnIoThread) {
  for (int threads : {1, 3}) {
    auto service = std::make_shared<AsioService>(std::make_shared<SSLOptions>(), threads);
    std::promise<std::string> released;
    asio::io_context& io_context = service->io_context();
    asio::post(io_context, [owner = std::move(service), &released]() mutable {
      owner.reset();
      released.set_value(ThreadName());
    });
    EXPECT_TRUE(released.get_future().get().starts_with("K-asio-"));
  }
}

TEST(AsioServiceTest, ChannelKindFollowsTheTlsSettings) {
  testing::TestCertificateAuthority authority("Service Test CA");
  auto tls = std::make_shared<SSLOptions>(true, "", "", "", "", "", "", authority.cert_pem(), "",
                                          "", "", true);
  AsioService with_tls(tls, 1);
  EXPECT_NE(dynamic_cast<SSLSocketChannel*>(with_tls.CreateChannel(false, "h").get()), nullptr);
  EXPECT_NE(dynamic_cast<SSLSocketChannel*>(with_tls.CreateChannel(true, "h").get()), nullptr);
  AsioService plain(std::make_shared<SSLOptions>(), 1);
  EXPECT_NE(dynamic_cast<TCPSocketChannel*>(plain.CreateChannel(false, "h").get()), nullptr);
  EXPECT_DEATH(plain.CreateChannel(true, "h"),
               "Assertion has failed !traffic_encryption: Target requires encryption, but TLS "
               "setup");
}

}  // namespace asio_service_test
}  // namespace kelvane::rpc
