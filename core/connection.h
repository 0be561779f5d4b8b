// A leased VPN connection with its tunnel configuration, and the checks that make a connection
// safe to hand to the packet-tunnel provider unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/types.h"

namespace vz {

/// The tunnel configuration of a ready connection; every field is required.
struct Configuration {
  /// The longest lists a tunnel takes: every address and route is one system call to set up
  /// and one to take down, so a longer list is refused before anything is configured.
  static constexpr std::size_t kMaxAssignedAddresses = 64;
  static constexpr std::size_t kMaxDNSServers = 16;
  static constexpr std::size_t kMaxAllowedIPs = 256;

  /// Host name or IPv4 address of the VPN server.
  std::string endpointHost;
  std::int64_t endpointPort = 0;
  /// Base64 text of the server's 32-byte public key.
  std::string serverPublicKey;
  /// The tunnel interface's addresses, IPv4 CIDR texts (at most `kMaxAssignedAddresses`).
  std::vector<std::string> assignedAddresses;
  /// IPv4 addresses of the DNS servers used inside the tunnel (at most `kMaxDNSServers`).
  std::vector<std::string> dnsServers;
  /// Routes sent into the tunnel; only the full route is accepted.
  std::vector<std::string> allowedIPs;
  std::int64_t mtu = 0;
  /// Keep-alive interval in seconds (0 turns it off).
  std::int64_t persistentKeepalive = 0;
  /// The server's revision of this configuration (not checked).
  std::int64_t configurationRevision = 0;

  /// Throws `invalidConfiguration` at the first failing rule, in this order: endpoint host,
  /// its labels, port, server key, assigned addresses, DNS servers, allowed IPs, MTU,
  /// keep-alive.
  void validate() const;
  /// Says which list is longer than its limit ("more than 64 assigned addresses"), for an
  /// error a person can act on; none when every list fits. `validate` refuses the same lists.
  std::optional<std::string> oversizedList() const;

  static Configuration fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const Configuration&, const Configuration&) = default;
};

/// A leased connection as the API returns it; it also travels inside the tunnel's payload.
struct Connection {
  std::string id;
  std::string deviceId;
  std::string locationId;
  /// "READY" once the connection can be used.
  std::string status;
  /// End of the lease.
  Date leaseExpiresAt;
  std::optional<Date> lastHandshakeAt{};
  /// Present once the connection is ready.
  std::optional<Configuration> configuration{};

  /// Checks that this is the ready, leased connection that was asked for, in this order:
  /// device, location, status "READY", a configuration (each `invalidConfiguration`), the lease
  /// strictly later than `now` (`expiredLease`), then `Configuration::validate`.
  void validate(const std::string& deviceId, const std::string& locationId, Date now) const;

  static Connection fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const Connection&, const Connection&) = default;
};

/// An IPv4 network as the tunnel's settings carry it.
struct IPv4CIDR {
  /// A canonical dotted quad.
  std::string address;
  int prefixLength = 0;
};

/// Reads an IPv4 CIDR text: a canonical dotted quad, "/", and a prefix 0...32 in plain decimal
/// (no sign, no leading zero: "/024" and "/+24" are refused, as other readers would take them
/// for octal or a different value). None for anything else.
std::optional<IPv4CIDR> parseIPv4CIDR(std::string_view text);
bool isValidIPv4CIDR(std::string_view text);

}  // namespace vz
