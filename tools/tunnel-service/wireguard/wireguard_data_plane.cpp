/*
 * Runs a WireGuard tunnel through a userspace wireguard-go process, a policy-routed table, a kill
 * switch and systemd-resolved DNS. `start` checks the payload through `planFor`, clears earlier
 * state with `removeAll(true)` and calls `bringUp`. `bringUp` records the rules on disk, spawns
 * the process, loads the kill switch and routing rules, waits for the configuration socket and
 * configures the link. `replace` changes a running tunnel by its differences from the old plan, or
 * brings it up again if the process died. A reaper thread waits for the process and shares `pid_`
 * and `running_` with `endProcess` under `mutex_`, while the state file lets `cleanUpLeftovers`
 * keep a blocked kill switch after the service dies within one boot.
 */
#include "tools/tunnel-service/wireguard/wireguard_data_plane.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/connection.h"
#include "core/json.h"
#include "core/url_policy.h"
#include "tools/tunnel-service/wireguard/kill_switch.h"
#include "tools/tunnel-service/wireguard/resolved_dns.h"
#include "tools/tunnel-service/wireguard/route_netlink.h"
#include "tools/tunnel-service/wireguard/wireguard_uapi.h"

extern char** environ;

namespace vz::tunnel {

namespace {

using namespace std::chrono_literals;

void log(const std::string& line) { std::cerr << "tunnel-service: " << line << "\n"; }

constexpr auto kSocketWait = 5s;
constexpr auto kSocketPoll = 2ms;
constexpr auto kExitWait = 3s;
constexpr const char* kSrcValidMark = "/proc/sys/net/ipv4/conf/all/src_valid_mark";

// An unreadable file gives an empty string, which callers treat as no value.
std::string firstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// A record from before a reboot describes nothing that still exists.
std::string bootId() { return firstLine("/proc/sys/kernel/random/boot_id"); }

// A name containing a slash is checked as a path. Otherwise each PATH folder is tried in order,
// skipping empty entries, with a fallback list when PATH is unset. For example, "a::b" checks
// "a/prog", skips the empty entry and checks "b/prog".
bool programFound(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', begin), folders.size());
    const std::string candidate = folders.substr(begin, end - begin) + "/" + program;
    if (end > begin && ::access(candidate.c_str(), X_OK) == 0) return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace

// The checked values of one tunnel as `planFor` builds them; `current_` holds the running one.
struct WireGuardDataPlane::Plan {
  Bytes privateKey;
  WireGuardPeer peer;
  std::vector<std::string> addresses;
  std::vector<std::string> dnsServers;
  std::uint32_t mtu = 0;
  std::vector<std::string> controlAddresses;
};

WireGuardDataPlane::WireGuardDataPlane(Options options) : options_(std::move(options)) {}

WireGuardDataPlane::~WireGuardDataPlane() {
  endProcess();
  if (reaper_.joinable()) reaper_.join();
}

std::string WireGuardDataPlane::socketPath() const {
  return options_.socketFolder + "/" + options_.interfaceName + ".sock";
}

// Needs read and write access to the TUN device, and the program on PATH or at its path.
bool WireGuardDataPlane::available() const {
  return ::access("/dev/net/tun", R_OK | W_OK) == 0 && programFound(options_.program);
}

pid_t WireGuardDataPlane::processId() const {
  std::lock_guard lock(mutex_);
  return running_ ? pid_ : -1;
}

bool WireGuardDataPlane::processRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// Checks every value before `start` or `replace` touch anything: 32-byte keys, an IPv4 endpoint, a
// port in 1..65535, an MTU in 576..9000, and IPv4 tunnel addresses and DNS servers. Control
// addresses are deduplicated in first-seen order.
WireGuardDataPlane::Plan WireGuardDataPlane::planFor(const TunnelPayload& payload) {
  if (!payload.connection.configuration) throw DataPlaneError("the connection has no tunnel");
  const Configuration& c = *payload.connection.configuration;
  Plan plan;
  plan.privateKey = payload.privateKey;
  if (plan.privateKey.size() != 32) throw DataPlaneError("the private key is not 32 bytes long");
  auto serverKey = JSON::decodeBase64(c.serverPublicKey);
  if (!serverKey || serverKey->size() != 32) throw DataPlaneError("bad server public key");
  plan.peer.publicKey = std::move(*serverKey);
  plan.peer.endpointAddress = payload.endpointHost();
  if (!isIPv4Literal(plan.peer.endpointAddress)) {
    throw DataPlaneError("the endpoint was not resolved to an IPv4 address");
  }
  if (c.endpointPort < 1 || c.endpointPort > 65535) throw DataPlaneError("bad endpoint port");
  plan.peer.endpointPort = static_cast<std::uint16_t>(c.endpointPort);
  plan.peer.persistentKeepalive = c.persistentKeepalive;
  plan.peer.allowedIPs = c.allowedIPs;
  for (const std::string& a : c.assignedAddresses) {
    if (!isValidIPv4CIDR(a)) throw DataPlaneError("bad tunnel address");
  }
  for (const std::string& a : c.dnsServers) {
    if (!isIPv4Literal(a)) throw DataPlaneError("bad DNS server");
  }
  plan.addresses = c.assignedAddresses;
  plan.dnsServers = c.dnsServers;
  if (c.mtu < 576 || c.mtu > 9000) throw DataPlaneError("bad MTU");
  plan.mtu = static_cast<std::uint32_t>(c.mtu);
  if (payload.controlAddresses) {
    for (const auto& [host, address] : *payload.controlAddresses) {
      if (!isIPv4Literal(address)) throw DataPlaneError("bad control address");
      if (std::find(plan.controlAddresses.begin(), plan.controlAddresses.end(), address) ==
          plan.controlAddresses.end()) {
        plan.controlAddresses.push_back(address);
      }
    }
  }
  // Fails early on values the UAPI would refuse halfway through a set.
  (void)formatSetRequest(
      WireGuardSettings{plan.privateKey, std::nullopt, kMark, true, {plan.peer}});
  return plan;
}

// Returns true only when a recorded tunnel's kill switch is in place and blocked. It returns false
// when there is no valid record, when the helpers cannot be opened, or when nothing could be kept.
bool WireGuardDataPlane::cleanUpLeftovers() {
  try {
    if (!netlink_) netlink_ = std::make_unique<RouteNetlink>();
    if (!killSwitch_) killSwitch_ = std::make_unique<KillSwitch>();
  } catch (const std::exception& error) {
    log(std::string("cannot clean up an earlier tunnel: ") + error.what());
    return false;
  }
  // A tunnel that was up when the service died stays wanted: its kill switch stays, blocked,
  // rebuilt from the record in case the table went meanwhile.
  const std::optional<KillSwitchRules> kept = readRecord();
  // The record's interface name differs from the current one; `removeAll` deletes only the current
  // name, so that link goes here.
  if (kept && kept->tunnelInterface != options_.interfaceName) {
    netlink_->deleteLink(kept->tunnelInterface);
  }
  // The kill switch survives only when a record exists; without one, the table and the state file
  // go too.
  removeAll(kept.has_value());
  if (!kept) return false;
  try {
    killSwitch_->apply(*kept);
  } catch (const DataPlaneError& error) {
    log(std::string("cannot rebuild the kill switch: ") + error.what());
    // Nothing to keep if the last run's table is gone too; say so rather than claim a block.
    if (!killSwitch_->present()) {
      removeAll(false);
      return false;
    }
  }
  writeRecord(*kept);
  log("the service stopped with a tunnel up: traffic stays blocked until a tunnel starts or is "
      "stopped");
  return true;
}

// Joins the reaper of an earlier process and removes a stale socket file, so
// `awaitConfigurationSocket` only finds the new process's socket.
void WireGuardDataPlane::spawnWireGuard() {
  if (reaper_.joinable()) reaper_.join();
  ::unlink(socketPath().c_str());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // WG_ and LOG_LEVEL entries from the service's environment are dropped, so only the values set
    // below reach wireguard-go.
    if (entry.starts_with("WG_") || entry.starts_with("LOG_LEVEL=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("WG_PROCESS_FOREGROUND=1");
  env.emplace_back("LOG_LEVEL=error");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = options_.program, foreground = "-f", name = options_.interfaceName;
  char* argv[] = {program.data(), foreground.data(), name.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output go to /dev/null; standard error stays the service's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The service blocks SIGTERM in its threads and ignores SIGPIPE; wireguard-go gets neither.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawnp reports failure through its return value, not through errno.
  const int result = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0)
    throw DataPlaneError("cannot start wireguard-go: " + std::string(strerror(result)));
  {
    // Set before the reaper starts, so `processRunning` is true as soon as spawning returns.
    std::lock_guard lock(mutex_);
    pid_ = pid;
    running_ = true;
  }
  // The reaper waits for this pid and then clears `running_`. If `pid_` is already -1,
  // `endProcess` asked for the exit; otherwise the exit is logged as unexpected.
  reaper_ = std::thread([this, pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool expected = false;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      expected = pid_ < 0;
      pid_ = -1;
    }
    exited_.notify_all();
    if (!expected) {
      log("wireguard-go exited on its own; traffic stays blocked until the tunnel is replaced or "
          "stopped");
    }
  });
}

// Polls every kSocketPoll until kSocketWait has passed. The socket must exist and answer a get,
// and the wait fails at once if the process exits.
void WireGuardDataPlane::awaitConfigurationSocket() {
  const std::string socket = socketPath();
  const auto deadline = std::chrono::steady_clock::now() + kSocketWait;
  uapi_ = std::make_unique<WireGuardUAPI>(socket);
  for (;;) {
    if (!processRunning()) throw DataPlaneError("wireguard-go exited during the start");
    if (::access(socket.c_str(), F_OK) == 0) {
      try {
        uapi_->get();
        return;
      } catch (const DataPlaneError&) {
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw DataPlaneError("wireguard-go did not open its configuration socket");
    }
    std::this_thread::sleep_for(kSocketPoll);
  }
}

void WireGuardDataPlane::configure(const Plan& plan) {
  // Order: UAPI settings first, then addresses, then MTU and link up, and last the default route,
  // which is the step that makes table kTable carry traffic.
  uapi_->set(WireGuardSettings{plan.privateKey, std::nullopt, kMark, true, {plan.peer}});
  const int ifindex = netlink_->linkIndex(options_.interfaceName);
  if (ifindex == 0) throw DataPlaneError("the tunnel interface is missing");
  for (const std::string& address : plan.addresses) netlink_->addAddress(ifindex, address);
  netlink_->setUp(ifindex, plan.mtu);
  // Replies to the marked sockets must pass the reverse-path check (as wg-quick sets it).
  std::ofstream("/proc/sys/net/ipv4/conf/all/src_valid_mark") << "1\n";
  netlink_->addDefaultRoute(ifindex, kTable);
}

// Reads `current_`, which must be set; both the control traffic and WireGuard use kMark.
KillSwitchRules WireGuardDataPlane::killSwitchRules() const {
  KillSwitchRules rules;
  rules.tunnelInterface = options_.interfaceName;
  rules.endpointAddress = current_->peer.endpointAddress;
  rules.endpointPort = current_->peer.endpointPort;
  rules.controlAddresses = current_->controlAddresses;
  rules.controlPort = options_.controlPort;
  rules.controlMark = kMark;
  rules.wireguardMark = kMark;
  rules.blocked = blocked_;
  return rules;
}

void WireGuardDataPlane::applyKillSwitch() { killSwitch_->apply(killSwitchRules()); }

// Writes a temporary file and renames it over the state file, so a reader finds either the old or
// the new record whole. Failures are only logged.
void WireGuardDataPlane::writeRecord(const KillSwitchRules& rules) noexcept {
  if (options_.stateFile.empty()) return;
  try {
    JSON::Value value = {{"bootId", bootId()},
                         {"interface", rules.tunnelInterface},
                         {"endpointAddress", rules.endpointAddress},
                         {"endpointPort", rules.endpointPort},
                         {"controlAddresses", rules.controlAddresses},
                         {"controlPort", rules.controlPort}};
    if (srcValidMark_) value["srcValidMark"] = *srcValidMark_;
    // Only the service's own death has to be survived, not the machine's: no sync needed.
    const std::string temporary = options_.stateFile + ".tmp";
    std::ofstream out(temporary, std::ios::trunc);
    out << JSON::Encoder::dump(value) << "\n";
    out.close();
    if (!out || std::rename(temporary.c_str(), options_.stateFile.c_str()) != 0) {
      log("cannot record the tunnel in " + options_.stateFile + ": " + std::strerror(errno));
    }
  } catch (const std::exception& error) {
    log(std::string("cannot record the tunnel: ") + error.what());
  }
}

// A record from another boot, or with values `killSwitchRuleset` refuses, reads as no record; a
// parse failure is also logged. The rules always come back blocked, and a valid src_valid_mark is
// stored in `srcValidMark_` as a side effect.
std::optional<KillSwitchRules> WireGuardDataPlane::readRecord() {
  if (options_.stateFile.empty()) return std::nullopt;
  std::ifstream file(options_.stateFile);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  try {
    const JSON::Value value = JSON::Decoder::parse(text.str());
    if (value.at("bootId").get<std::string>() != bootId()) return std::nullopt;
    KillSwitchRules rules;
    rules.tunnelInterface = value.at("interface").get<std::string>();
    rules.endpointAddress = value.at("endpointAddress").get<std::string>();
    rules.endpointPort = value.at("endpointPort").get<std::uint16_t>();
    rules.controlAddresses = value.at("controlAddresses").get<std::vector<std::string>>();
    rules.controlPort = value.at("controlPort").get<std::uint16_t>();
    rules.controlMark = kMark;
    rules.wireguardMark = kMark;
    rules.blocked = true;
    (void)killSwitchRuleset(rules);  // throws for values no run of ours wrote
    // Only "0" or "1" is accepted, since the value is later written back to the sysctl as is.
    if (value.contains("srcValidMark")) {
      const std::string mark = value.at("srcValidMark").get<std::string>();
      if (mark != "0" && mark != "1") throw DataPlaneError("bad src_valid_mark");
      srcValidMark_ = mark;
    }
    return rules;
  } catch (const std::exception&) {
    log("the record of the last tunnel is unreadable; removing what that tunnel left");
    return std::nullopt;
  }
}

// Writes back the value saved before the first tunnel. The reset means that a second call writes
// nothing.
void WireGuardDataPlane::restoreSrcValidMark() noexcept {
  if (!srcValidMark_) return;
  std::ofstream(kSrcValidMark) << *srcValidMark_ << "\n";
  srcValidMark_.reset();
}

// DNS problems never fail the tunnel: a missing systemd-resolved is logged once per object, while
// a refusal is logged every time.
void WireGuardDataPlane::applyDNS(int ifindex, const std::vector<std::string>& servers) {
  std::string error;
  switch (setLinkDNS(ifindex, servers, error)) {
    case ResolvedOutcome::applied:
      break;
    case ResolvedOutcome::absent:
      if (!dnsLogged_) {
        log("systemd-resolved is not running: the tunnel's DNS servers are not set, resolv.conf "
            "is left alone");
        dnsLogged_ = true;
      }
      break;
    case ResolvedOutcome::failed:
      log("systemd-resolved refused the tunnel's DNS servers: " + error);
      break;
  }
}

// `removeAll(true)` keeps an existing kill switch while the old tunnel goes, leaving no unblocked
// gap. If bring-up fails, `removeAll(false)` removes everything, kill switch included, and the
// error is rethrown.
void WireGuardDataPlane::start(const TunnelPayload& payload) {
  Plan plan = planFor(payload);
  if (!netlink_) netlink_ = std::make_unique<RouteNetlink>();
  if (!killSwitch_) killSwitch_ = std::make_unique<KillSwitch>();
  removeAll(true);
  try {
    bringUp(std::move(plan));
  } catch (...) {
    removeAll(false);
    throw;
  }
}

void WireGuardDataPlane::bringUp(Plan plan) {
  // A new tunnel starts unblocked, and `current_` is set first because `killSwitchRules` reads it.
  blocked_ = false;
  current_ = std::make_unique<Plan>(std::move(plan));
  // Recorded before anything changes: a service that dies from here on leaves the next run a
  // kill switch to keep and the src_valid_mark to put back.
  if (!srcValidMark_) {
    // Saved only when nothing is held yet, so the value kept is the one from before any tunnel.
    const std::string found = firstLine(kSrcValidMark);
    if (found == "0" || found == "1") srcValidMark_ = found;
  }
  writeRecord(killSwitchRules());
  // wireguard-go needs a good part of a second to open its socket: the kill switch and the
  // policy rules go in meanwhile. Nothing leaks: until `configure` gives table kTable the
  // tunnel's default route, the rules find that table empty and the main table routes as
  // before, into the kill switch, which is in place before the rules.
  spawnWireGuard();
  applyKillSwitch();
  netlink_->addRules(kMark, kTable, kRulePriority);
  awaitConfigurationSocket();
  configure(*current_);
  applyDNS(netlink_->linkIndex(options_.interfaceName), current_->dnsServers);
  // Statistics from an earlier tunnel do not carry over.
  lastStats_ = {};
}

void WireGuardDataPlane::replace(const TunnelPayload& payload) {
  if (!current_) throw DataPlaneError("no tunnel runs");
  // Checked before anything changes, so a refused payload leaves the running tunnel as it was.
  Plan plan = planFor(payload);
  if (!processRunning()) {
    // wireguard-go died; the kill switch held meanwhile. Start it again behind the same rules.
    log("starting wireguard-go again for the replacement");
    removeAll(true);
    bringUp(std::move(plan));
    return;
  }
  const int ifindex = netlink_->linkIndex(options_.interfaceName);
  if (ifindex == 0) throw DataPlaneError("the tunnel interface is missing");
  blocked_ = false;
  const Plan old = std::move(*current_);
  *current_ = std::move(plan);
  try {
    applyReplacement(old, ifindex);
  } catch (...) {
    // What was applied is not known: the next replacement compares against the old plan, so
    // it applies every difference again.
    *current_ = old;
    throw;
  }
  lastStats_ = {};
}

// Kill switch first, then key and peer over the UAPI, then only the differences. For example, old
// addresses {A, B} and new {B, C} add C and delete A, while B stays.
void WireGuardDataPlane::applyReplacement(const Plan& old, int ifindex) {
  writeRecord(killSwitchRules());
  // The new endpoint must pass before WireGuard turns to it (the kill switch is reloaded only
  // when its rules change).
  applyKillSwitch();
  uapi_->set(
      WireGuardSettings{current_->privateKey, std::nullopt, std::nullopt, true, {current_->peer}});
  // Only what the new connection changes; the tunnel carries traffic meanwhile.
  const auto contains = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  for (const std::string& address : current_->addresses) {
    if (!contains(old.addresses, address)) netlink_->addAddress(ifindex, address);
  }
  for (const std::string& address : old.addresses) {
    if (!contains(current_->addresses, address)) netlink_->deleteAddress(ifindex, address);
  }
  if (current_->mtu != old.mtu) netlink_->setUp(ifindex, current_->mtu);
  if (current_->dnsServers != old.dnsServers) applyDNS(ifindex, current_->dnsServers);
}

// Without a running tunnel nothing is loaded, and the next `bringUp` sets the flag back to false.
void WireGuardDataPlane::setBlocked(bool blocked) {
  blocked_ = blocked;
  if (current_) applyKillSwitch();
}

// While no tunnel runs or the process is gone, the last statistics read are returned. A failed
// read counts as that only if the process died meanwhile; otherwise the error propagates.
DataPlaneStats WireGuardDataPlane::stats() {
  if (!current_ || !processRunning()) return lastStats_;
  WireGuardState state;
  try {
    state = uapi_->get();
  } catch (const DataPlaneError&) {
    if (!processRunning()) return lastStats_;
    throw;
  }
  DataPlaneStats stats;
  // A handshake second of 0 means no handshake yet, so `handshake` stays unset.
  if (state.lastHandshakeSec != 0) {
    stats.handshake = Date(std::chrono::duration_cast<Date::duration>(
        std::chrono::seconds(state.lastHandshakeSec) +
        std::chrono::nanoseconds(state.lastHandshakeNsec)));
  }
  stats.rxBytes = state.rxBytes;
  stats.txBytes = state.txBytes;
  lastStats_ = stats;
  return stats;
}

// Sends SIGTERM, and SIGKILL if the reaper has not reported the exit within kExitWait. The reaper
// is joined after unlocking, since it takes `mutex_` itself.
void WireGuardDataPlane::endProcess() noexcept {
  std::unique_lock lock(mutex_);
  if (running_) {
    const pid_t pid = pid_;
    pid_ = -1;  // tells the reaper that this exit is ours
    ::kill(pid, SIGTERM);
    if (!exited_.wait_for(lock, kExitWait, [this] { return !running_; })) {
      ::kill(pid, SIGKILL);
      exited_.wait(lock, [this] { return !running_; });
    }
  }
  lock.unlock();
  if (reaper_.joinable()) reaper_.join();
}

void WireGuardDataPlane::removeAll(bool keepKillSwitch) noexcept {
  endProcess();
  // The UAPI client is dropped because its socket ends with the process.
  uapi_.reset();
  if (netlink_) {
    // Routes in table kTable go with the link; the rules are found by priority.
    netlink_->deleteLink(options_.interfaceName);
    netlink_->removeRules(kRulePriority);
  }
  ::unlink(socketPath().c_str());
  restoreSrcValidMark();
  // With `keepKillSwitch`, the record, the table and `current_` all stay.
  if (keepKillSwitch) return;
  // The record goes first: a service that dies in between leaves a table that the next start
  // removes, not a record that would block traffic again after the user stopped.
  if (!options_.stateFile.empty()) ::unlink(options_.stateFile.c_str());
  if (killSwitch_) killSwitch_->remove();
  current_.reset();
}

void WireGuardDataPlane::stop() noexcept { removeAll(false); }

}  // namespace vz::tunnel
