// The real data plane: userspace WireGuard (wireguard-go, one process per tunnel, ended by its
// PID) configured over its UAPI socket; addresses, MTU, routes and policy rules over rtnetlink;
// a kill switch in an nftables table of our own; DNS through systemd-resolved when present.
//
// Routing is wg-quick's: WireGuard's own socket and the service's control connections carry
// `kMark`; everything else goes to table `kTable`, whose default route is the tunnel.
//
// If wireguard-go dies on its own, the kill switch stays and traffic stays blocked; the next
// "replace" starts it again. If the service dies, the table stays too: a running tunnel is
// recorded in `Options::stateFile`, and the next run's `cleanUpLeftovers` removes the old
// interface and routes but rebuilds the kill switch blocked, until the next start or stop.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/tunnel-service/data_plane.h"

namespace vz::tunnel {

class KillSwitch;
struct KillSwitchRules;
class RouteNetlink;
class WireGuardUAPI;

class WireGuardDataPlane final : public DataPlane {
 public:
  struct Options {
    /// The tunnel interface; wireguard-go's socket folder is shared by all network namespaces,
    /// so two services on one machine need two names.
    std::string interfaceName = "vzwg0";
    /// The control connections' port (the kill switch passes it to the control addresses).
    std::uint16_t controlPort = 443;
    /// The wireguard-go program, looked up in PATH unless it holds a '/'.
    std::string program = "wireguard-go";
    /// wireguard-go's UAPI folder.
    std::string socketFolder = "/var/run/wireguard";
    /// Where a running tunnel is recorded (its kill switch and the src_valid_mark found before
    /// it); empty: nothing is recorded and a crash of the service lifts the kill switch.
    std::string stateFile;
  };

  static constexpr std::uint32_t kMark = 51820;
  static constexpr std::uint32_t kTable = 51820;
  /// Priority of the main-table rule; the mark rule follows at `kRulePriority + 1`.
  static constexpr std::uint32_t kRulePriority = 31820;

  explicit WireGuardDataPlane(Options options);
  ~WireGuardDataPlane() override;

  bool available() const override;
  bool cleanUpLeftovers() override;
  void start(const TunnelPayload& payload) override;
  void replace(const TunnelPayload& payload) override;
  void setBlocked(bool blocked) override;
  DataPlaneStats stats() override;
  void stop() noexcept override;
  std::uint32_t controlSocketMark() const override { return kMark; }

  /// The wireguard-go process's id while it runs, else -1 (tests end it to see what holds).
  pid_t processId() const;

 private:
  struct Plan;
  static Plan planFor(const TunnelPayload& payload);
  // From nothing to a running tunnel for `plan`; the kill switch is in place before any route
  // leads into the tunnel.
  void bringUp(Plan plan);
  void spawnWireGuard();
  void awaitConfigurationSocket();
  void configure(const Plan& plan);
  /// The part of `replace` that changes the running tunnel from `old` to `current_`.
  void applyReplacement(const Plan& old, int ifindex);
  KillSwitchRules killSwitchRules() const;
  void applyKillSwitch();
  void writeRecord(const KillSwitchRules& rules) noexcept;
  std::optional<KillSwitchRules> readRecord();
  void restoreSrcValidMark() noexcept;
  void applyDNS(int ifindex, const std::vector<std::string>& servers);
  void endProcess() noexcept;
  void removeAll(bool keepKillSwitch) noexcept;
  bool processRunning() const;
  std::string socketPath() const;

  Options options_;
  std::unique_ptr<RouteNetlink> netlink_;
  std::unique_ptr<KillSwitch> killSwitch_;
  std::unique_ptr<WireGuardUAPI> uapi_;
  std::unique_ptr<Plan> current_;
  bool blocked_ = false;
  bool dnsLogged_ = false;
  /// src_valid_mark as found before a tunnel set it; put back when the routing goes.
  std::optional<std::string> srcValidMark_;
  DataPlaneStats lastStats_;

  mutable std::mutex mutex_;
  std::condition_variable exited_;
  pid_t pid_ = -1;
  bool running_ = false;
  std::thread reaper_;
};

}  // namespace vz::tunnel
