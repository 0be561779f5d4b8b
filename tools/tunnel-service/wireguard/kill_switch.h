// The tunnel's firewall: one nftables table of our own in the inet family, loaded through
// libnftables as one transaction, so there is never a moment without rules while it changes.
// Output and input pass only loopback, the tunnel interface (unless blocked), WireGuard's
// marked socket to and from its endpoint, and the marked control connections to the control
// addresses. Forwarded traffic (containers, VMs) passes only into and out of the tunnel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct nft_ctx;

namespace vz::tunnel {

struct KillSwitchRules {
  std::string tunnelInterface;
  std::string endpointAddress;  ///< IPv4 literal
  std::uint16_t endpointPort = 0;
  std::vector<std::string> controlAddresses;  ///< IPv4 literals
  std::uint16_t controlPort = 443;
  std::uint32_t controlMark = 0;
  /// The mark of WireGuard's own socket: nothing else may reach the endpoint. Must not be 0.
  std::uint32_t wireguardMark = 0;
  /// Drops the tunnel interface too.
  bool blocked = false;
};

/// The table's name.
inline constexpr const char* kKillSwitchTable = "vudedarezor";

/// The ruleset text of one transaction: (re)create the table with `rules`. Values must be
/// checked by the caller (interface names, literals); they are not quoted beyond that.
std::string killSwitchRuleset(const KillSwitchRules& rules);

class KillSwitch {
 public:
  /// Throws `DataPlaneError` when libnftables cannot be set up.
  KillSwitch();
  ~KillSwitch();
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  /// Loads the rules in one transaction; throws `DataPlaneError` with nftables' message. Rules
  /// that equal the ones this object loaded last are not loaded again (a load replaces the whole
  /// table, which takes milliseconds and is on the way of a tunnel's replacement).
  void apply(const KillSwitchRules& rules);
  /// Removes the table; a missing table is fine. Never throws.
  void remove() noexcept;
  /// Whether the table exists.
  bool present();

 private:
  void run(const std::string& commands);
  nft_ctx* ctx_ = nullptr;
  // The ruleset of the last successful `apply`; empty once the table was removed or a load failed.
  std::string loaded_;
};

}  // namespace vz::tunnel
