#include "net/asio_service.h"

#include <pthread.h>

#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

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
      asio::post(service->io_context(i), [&, i] {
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

// Each thread runs an io_context of its own; NextIoContext hands them out in turn, so that the
// connections spread over the threads while each one's work stays on one thread.
TEST(AsioServiceTest, EachThreadRunsItsOwnIoContextHandedOutInTurn) {
  constexpr int kThreads = 3;
  auto service = std::make_shared<AsioService>(std::make_shared<SSLOptions>(), kThreads);
  ASSERT_EQ(service->threads(), kThreads);
  EXPECT_FALSE(service->RunningInThisThread());
  AsioService other(std::make_shared<SSLOptions>(), 1);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kThreads; ++i) {
      asio::io_context& next = service->NextIoContext();
      EXPECT_EQ(&next, &service->io_context((round * kThreads + i) % kThreads));
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    // Two completions of one io_context run on the same thread, that of its index.
    std::promise<std::string> first;
    std::promise<std::string> second;
    std::promise<std::pair<bool, bool>> on_thread;
    asio::post(service->io_context(i), [&] {
      first.set_value(ThreadName());
      on_thread.set_value({service->RunningInThisThread(), other.RunningInThisThread()});
    });
    asio::post(service->io_context(i), [&] { second.set_value(ThreadName()); });
    const std::string name = first.get_future().get();
    EXPECT_EQ(name, "K-asio-" + std::to_string(i));
    EXPECT_EQ(second.get_future().get(), name);
    EXPECT_EQ(on_thread.get_future().get(), std::make_pair(true, false));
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
