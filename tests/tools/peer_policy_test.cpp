// Who the tunnel service lets in, decided from the kernel's credentials of a peer. (The daemon
// test switches users for real when it runs as root.)
#include "tools/tunnel-service/peer_policy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vz::tunnel {
namespace {

// Root and the service's own uid are admitted and privileged whatever the group. Other users need
// the configured group as primary or supplementary group, and they are never privileged.
TEST(PeerPolicyTest, AdmitsRootTheServiceUserAndGroupMembersOnly) {
  struct Case {
    const char* name;
    std::optional<gid_t> group;
    PeerCredentials peer;
    bool allowed;
    bool privileged;  // has connection slots of its own
  };
  // Every case uses this uid as the service's own user.
  const uid_t service = 1000;
  const std::vector<Case> cases = {
      {"root", std::nullopt, {1, 0, 0, {}}, true, true},
      {"root in the group", 777, {1, 0, 777, {}}, true, true},
      {"the service's own user", std::nullopt, {1, service, 5000, {}}, true, true},
      {"another user, no group configured", std::nullopt, {1, 1001, 1001, {1001}}, false, false},
      {"another user in the group by primary group", 777, {1, 1001, 777, {}}, true, false},
      {"another user in the group as a supplementary group",
       777,
       {1, 1001, 1001, {20, 777}},
       true,
       false},
      {"another user outside the group", 777, {1, 1001, 1001, {20, 778}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A policy is built per case, because the configured group differs between cases.
    const PeerPolicy policy{service, c.group};
    EXPECT_EQ(policy.allows(c.peer), c.allowed);
    EXPECT_EQ(policy.privileged(c.peer), c.privileged);
  }
}

TEST(PeerPolicyTest, ReadsTheCredentialsOfAConnectedPeer) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Both ends belong to this process, so the credentials must be its own pid, effective uid and
  // effective gid.
  const auto peer = peerCredentials(fds[0]);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->pid, getpid());
  EXPECT_EQ(peer->uid, geteuid());
  EXPECT_EQ(peer->gid, getegid());
  // getgroups(0) gives the count and the second call fills the vector. Only the sizes are
  // compared.
  std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
  groups.resize(
      static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  EXPECT_EQ(peer->groups.size(), groups.size());
  close(fds[0]);
  close(fds[1]);
  // An invalid descriptor gives no credentials rather than an error.
  EXPECT_FALSE(peerCredentials(-1).has_value());
}

}  // namespace
}  // namespace vz::tunnel
