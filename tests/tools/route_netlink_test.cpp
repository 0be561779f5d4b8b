// Tunnel addresses reach the kernel with exactly the prefix that was checked. Runs on the
// loopback of a network namespace of the test's own, so it needs root.
#include "tools/tunnel-service/wireguard/route_netlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <sched.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include "tools/tunnel-service/data_plane.h"

namespace vz::tunnel {
namespace {

// Every IPv4 address of the calling thread's network namespace with its prefix length.
std::map<std::string, int> addressesInKernel() {
  std::map<std::string, int> found;
  nl_sock* sock = nl_socket_alloc();
  nl_cache* cache = nullptr;
  if (nl_connect(sock, NETLINK_ROUTE) == 0 && rtnl_addr_alloc_cache(sock, &cache) == 0) {
    for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
      auto* address = reinterpret_cast<rtnl_addr*>(o);
      nl_addr* local = rtnl_addr_get_local(address);
      if (rtnl_addr_get_family(address) != AF_INET || !local) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, nl_addr_get_binary_addr(local), text, sizeof text);
      found[text] = rtnl_addr_get_prefixlen(address);
    }
    nl_cache_free(cache);
  }
  nl_socket_free(sock);
  return found;
}

TEST(RouteNetlinkTest, AddressesGetExactlyTheCheckedPrefix) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  std::map<std::string, int> found;
  // A namespace is per thread: this one ends with the thread and takes everything with it.
  std::thread([&] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a network namespace";
    RouteNetlink netlink;
    const int loopback = netlink.linkIndex("lo");
    ASSERT_GT(loopback, 0);
    for (const char* cidr : {"10.201.0.2/26", "10.202.0.2/8", "10.203.0.2/32"}) {
      EXPECT_NO_THROW(netlink.addAddress(loopback, cidr)) << cidr;
    }
    // libnl's own parser would apply these as /26, /8 and /8.
    for (const char* cidr : {"10.205.0.2/032", "10.206.0.2/010", "10.207.0.2/+8", "10.208.0.2"}) {
      EXPECT_THROW(netlink.addAddress(loopback, cidr), DataPlaneError) << cidr;
    }
    found = addressesInKernel();
  }).join();
  EXPECT_EQ(found, (std::map<std::string, int>{
                       {"10.201.0.2", 26}, {"10.202.0.2", 8}, {"10.203.0.2", 32}}));
}

}  // namespace
}  // namespace vz::tunnel
