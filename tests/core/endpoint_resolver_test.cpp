/*
 * Tests EndpointResolver. A literal IPv4 address comes back unchanged with no lookup, while a name
 * goes through an injected Lookup or the system resolver. firstIPv4Address takes the first IPv4
 * entry of a getaddrinfo list. The async resolve runs on an EventLoop through runBlocking, or on a
 * ManualExecutor where a test must step it and watch cancellation. A cancel during a running
 * lookup waits for the lookup to end and then reports CancellationError, while a cancel before the
 * task first runs skips the lookup.
 */
#include "core/endpoint_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <future>

#include "core/async/event_loop.h"
#include "core/async/manual_executor.h"
#include "core/async/task_handle.h"
#include "core/client_error.h"

namespace vz {
namespace {

// Returns the error case that resolveIPv4 throws for host. If host resolves instead, it records a
// failure and returns operationFailed, so the caller's comparison has that case to check.
ClientError::Case resolutionFailure(const std::string& host) {
  try {
    EndpointResolver::resolveIPv4(host);
  } catch (const ClientError& e) {
    return e.errorCase();
  }
  ADD_FAILURE() << "resolved " << host;
  return ClientError::operationFailed;
}

TEST(EndpointResolverTest, LiteralsReturnWithoutLookup) {
  EventLoop loop;
  bool looked = false;
  // Records that it ran, and answers with an address other than the literal, so the result shows
  // which path produced it.
  EndpointResolver::Lookup lookup = [&looked](const std::string&) {
    looked = true;
    return std::string("192.0.2.1");
  };
  EXPECT_EQ(runBlocking(loop, EndpointResolver::resolve("10.0.0.1", lookup)), "10.0.0.1");
  EXPECT_FALSE(looked);
  // A non-canonical literal is a name to the resolver.
  EXPECT_EQ(runBlocking(loop, EndpointResolver::resolve("010.0.0.1", lookup)), "192.0.2.1");
  EXPECT_TRUE(looked);
}

TEST(EndpointResolverTest, SystemLookup) {
  EventLoop loop;
  EXPECT_EQ(runBlocking(loop, EndpointResolver::resolve("localhost")), "127.0.0.1");
  EXPECT_EQ(resolutionFailure(""), ClientError::endpointResolutionFailed);
  // The explicit length of 22 keeps the embedded NUL, so the host is longer than the C string
  // "localhost". It must be refused rather than resolved as the part before the NUL.
  EXPECT_EQ(resolutionFailure(std::string("localhost\0.example.test", 22)),
            ClientError::endpointResolutionFailed);
  // The empty host fails through the async resolve as well as through resolveIPv4.
  EXPECT_THROW(runBlocking(loop, EndpointResolver::resolve("")), ClientError);
}

// A hand-made getaddrinfo list: an IPv6 entry, then the IPv4 addresses in order.
struct FakeList {
  // Owns the socket address that entries[0] points at, so a FakeList must outlive any use of
  // entries.data().
  sockaddr_in6 v6{};
  std::vector<sockaddr_in> v4;
  std::vector<addrinfo> entries;

  // v4 and entries are sized before any address is taken, so the pointers stored in the entries
  // are never moved by later growth.
  explicit FakeList(std::vector<const char*> ipv4) : v4(ipv4.size()), entries(ipv4.size() + 1) {
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    entries[0].ai_family = AF_INET6;
    entries[0].ai_addr = reinterpret_cast<sockaddr*>(&v6);
    entries[0].ai_addrlen = sizeof v6;
    for (std::size_t i = 0; i < ipv4.size(); ++i) {
      v4[i].sin_family = AF_INET;
      inet_pton(AF_INET, ipv4[i], &v4[i].sin_addr);
      entries[i + 1].ai_family = AF_INET;
      entries[i + 1].ai_addr = reinterpret_cast<sockaddr*>(&v4[i]);
      entries[i + 1].ai_addrlen = sizeof v4[i];
    }
    // Chains each entry to the next. The last keeps the null ai_next it got from
    // value-initialisation, which ends the list. With no IPv4 addresses the loop does not run and
    // the list is the single IPv6 entry.
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) entries[i].ai_next = &entries[i + 1];
  }
};

TEST(EndpointResolverTest, TakesTheFirstIPv4EntryInResolverOrder) {
  FakeList several({"198.51.100.7", "192.0.2.1"});
  // The IPv6 head is skipped, and the earlier of the two IPv4 entries wins.
  EXPECT_EQ(EndpointResolver::firstIPv4Address(several.entries.data()), "198.51.100.7");
  FakeList onlyIPv6({});
  EXPECT_EQ(EndpointResolver::firstIPv4Address(onlyIPv6.entries.data()), std::nullopt);
  // A null list is treated like a list without IPv4 entries.
  EXPECT_EQ(EndpointResolver::firstIPv4Address(nullptr), std::nullopt);
}

TEST(EndpointResolverTest, LookupErrorsPassOn) {
  EventLoop loop;
  EndpointResolver::Lookup lookup = [](const std::string&) -> std::string {
    throw ClientError(ClientError::endpointResolutionFailed);
  };
  try {
    runBlocking(loop, EndpointResolver::resolve("vpn.example.test", lookup));
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_EQ(e, ClientError::endpointResolutionFailed);
  }
}

TEST(EndpointResolverTest, ACallerCancelledDuringTheLookupGetsCancellationOnceItEnds) {
  ManualExecutor executor;
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  EndpointResolver::Lookup lookup = [&](const std::string&) {
    started.set_value();
    release.get_future().wait();
    finished = true;
    return std::string("192.0.2.1");
  };
  // One runUntilIdle starts the task. runUntilIdle returns while the lookup is still blocked on
  // release, so the lookup runs off this thread. Waiting on started ensures the cancel comes while
  // the lookup is in progress.
  auto handle = spawn(executor, EndpointResolver::resolve("vpn.example.test", lookup));
  executor.runUntilIdle();
  started.get_future().wait();

  handle.cancel();
  executor.runUntilIdle();
  EXPECT_FALSE(handle.isDone());  // the lookup is not abandoned

  release.set_value();
  // The completion queued once the lookup returns runs here. finished proves the lookup ran to its
  // end, yet the caller still gets CancellationError.
  ASSERT_TRUE(executor.runUntil([&] { return handle.isDone(); }));
  EXPECT_TRUE(finished);
  EXPECT_THROW(handle.result(), CancellationError);
}

TEST(EndpointResolverTest, ACallerCancelledBeforehandLooksNothingUp) {
  ManualExecutor executor;
  bool looked = false;
  EndpointResolver::Lookup lookup = [&looked](const std::string&) {
    looked = true;
    return std::string("192.0.2.1");
  };
  auto handle = spawn(executor, EndpointResolver::resolve("10.0.0.1", lookup));
  // The cancel comes before the executor has run the task at all, so the first runUntilIdle
  // finishes it.
  handle.cancel();
  executor.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  EXPECT_THROW(handle.result(), CancellationError);
  EXPECT_FALSE(looked);
}

}  // namespace
}  // namespace vz
