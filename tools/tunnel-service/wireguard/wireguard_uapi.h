// A client of userspace WireGuard's configuration socket (the UAPI of wireguard-go): one
// `key=value` per line, a blank line ends a request, every reply ends with `errno=N` and a
// blank line. A `set` is applied line by line by the peer, so every value is checked here
// before anything is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/types.h"
#include "tools/tunnel-service/data_plane.h"

namespace vz::tunnel {

/// One peer of a `set`, as the tunnel uses it.
struct WireGuardPeer {
  Bytes publicKey;              ///< 32 bytes
  std::string endpointAddress;  ///< canonical IPv4 literal; empty: none (the peer dials in)
  std::uint16_t endpointPort = 0;
  std::int64_t persistentKeepalive = 0;  ///< 0...65535
  std::vector<std::string> allowedIPs;   ///< IPv4 CIDR texts
};

struct WireGuardSettings {
  std::optional<Bytes> privateKey;  ///< 32 bytes; never logged
  std::optional<std::uint16_t> listenPort;
  std::optional<std::uint32_t> fwmark;
  /// With `replacePeers`, every existing peer goes and `peers` are the only ones left.
  bool replacePeers = false;
  std::vector<WireGuardPeer> peers;
};

/// What `get=1` answered about the first peer, and the device's own values.
struct WireGuardState {
  std::uint16_t listenPort = 0;
  std::uint32_t fwmark = 0;
  bool hasPeer = false;
  std::string endpoint;
  /// Seconds and nanoseconds since the epoch; both 0 before the first handshake.
  std::int64_t lastHandshakeSec = 0;
  std::int64_t lastHandshakeNsec = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
};

/// The request text of a `set`; throws `DataPlaneError` (without any key in its message) when
/// a value is out of range, so nothing reaches the peer.
std::string formatSetRequest(const WireGuardSettings& settings);

/// Reads a `get=1` reply (without its errno line); throws `DataPlaneError` on a malformed line.
WireGuardState parseGetReply(const std::string& reply);

/// The errno of a complete reply ("...errno=N\n\n"), or none while the reply is incomplete.
/// Throws `DataPlaneError` when the errno line is malformed.
std::optional<int> replyErrno(const std::string& reply);

class WireGuardUAPI {
 public:
  /// `socket` is the interface's UAPI socket (e.g. /var/run/wireguard/IFNAME.sock).
  explicit WireGuardUAPI(std::filesystem::path socket);
  ~WireGuardUAPI();
  WireGuardUAPI(const WireGuardUAPI&) = delete;
  WireGuardUAPI& operator=(const WireGuardUAPI&) = delete;

  /// Throws `DataPlaneError` when a value is invalid (nothing sent), the socket cannot be
  /// reached, or the peer answers errno != 0.
  void set(const WireGuardSettings& settings);
  WireGuardState get();

  /// Each call waits at most this long for the reply.
  static constexpr int kTimeoutMs = 5000;

 private:
  std::string exchange(const std::string& request);
  void connectSocket();

  std::filesystem::path socket_;
  int fd_ = -1;
};

}  // namespace vz::tunnel
