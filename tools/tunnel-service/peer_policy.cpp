/*
 * Decides from kernel-reported credentials whether a peer may use the service. Root and the
 * service's user always may, and otherwise a peer that belongs to the configured group through its
 * primary or a supplementary group. peerCredentials reads both from the connected socket without
 * any name-service lookup.
 */
#include "tools/tunnel-service/peer_policy.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vz::tunnel {

bool PeerPolicy::privileged(const PeerCredentials& peer) const {
  return peer.uid == 0 || peer.uid == serviceUid;
}

bool PeerPolicy::allows(const PeerCredentials& peer) const {
  if (privileged(peer)) return true;
  // Without a configured group, only privileged peers pass.
  if (!group) return false;
  return peer.gid == *group ||
         std::find(peer.groups.begin(), peer.groups.end(), *group) != peer.groups.end();
}

std::optional<PeerCredentials> peerCredentials(int socket) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
    return std::nullopt;
  }
  PeerCredentials peer{cred.pid, cred.uid, cred.gid, {}};
  // The groups the peer had when it connected; asked of the kernel, so no name service lookup
  // (which may block) is needed.
  std::vector<gid_t> groups(64);
  // Starts with room for 64 groups and, on ERANGE, grows to the size the kernel reported plus one,
  // for at most four tries. If every try fails, or another error occurs, the peer keeps an empty
  // group list and is judged by its primary group alone.
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      peer.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  return peer;
}

}  // namespace vz::tunnel
