// The tunnel's DNS servers, given to systemd-resolved over D-Bus for the tunnel's link with the
// "~." routing domain, so every lookup goes to them. Without systemd-resolved nothing is changed
// (resolv.conf stays the user's).
#pragma once

#include <string>
#include <vector>

namespace vz::tunnel {

enum class ResolvedOutcome { applied, absent, failed };

/// Sets `servers` (IPv4 literals) and the "~." domain on `ifindex`. `error` receives the reason
/// of a failure. Never throws.
ResolvedOutcome setLinkDNS(int ifindex, const std::vector<std::string>& servers,
                           std::string& error) noexcept;

}  // namespace vz::tunnel
