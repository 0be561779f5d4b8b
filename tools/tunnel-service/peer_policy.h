// Who may talk to the tunnel service: root, the service's own user, and members of one
// configured group. The kernel vouches for the peer (SO_PEERCRED, SO_PEERGROUPS).
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace vz::tunnel {

/// The credentials of a connected peer as the kernel reports them.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  /// Supplementary groups; none when the kernel could not report them.
  std::vector<gid_t> groups;
};

struct PeerPolicy {
  uid_t serviceUid = 0;
  std::optional<gid_t> group;

  /// Root, the service's own user, or (with a group) a peer whose primary or supplementary
  /// groups include it.
  bool allows(const PeerCredentials& peer) const;
  /// Root or the service's own user: the owners of the service, whose connections are counted
  /// apart from the group's members'.
  bool privileged(const PeerCredentials& peer) const;
};

/// The credentials of the peer of a connected Unix stream socket; none when the kernel does
/// not report them (the peer is then refused).
std::optional<PeerCredentials> peerCredentials(int socket);

}  // namespace vz::tunnel
