/*
 * Builds the kill switch's nftables ruleset text from checked values, and loads or removes it
 * through one libnftables context. `killSwitchRuleset` checks the interface name and the IPv4
 * literals and refuses mark 0. It then writes a script that re-creates the table with output,
 * input and forward chains whose policy is drop. `KillSwitch::apply` loads that script through
 * `run` and keeps the loaded text in `loaded_`, so an unchanged ruleset is skipped while `present`
 * still finds the table. `run` turns a nonzero libnftables result into a `DataPlaneError` carrying
 * the buffered error text.
 */
#include "tools/tunnel-service/wireguard/kill_switch.h"

#include <nftables/libnftables.h>

#include <sstream>

#include "core/url_policy.h"
#include "tools/tunnel-service/data_plane.h"

namespace vz::tunnel {

namespace {

// Allows 1 to 15 letters, digits, '-', '_' or '.', so the name can sit between double quotes in
// the ruleset with nothing to escape: "wg0" passes, while "wg 0", "wg\"0" or a 16-character name
// fail.
bool safeName(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "inet vudedarezor". Appended, not `std::string("inet ") + name`: g++ 12 with optimisation
// mistakes that for an overflow.
std::string qualifiedTable() {
  std::string table = "inet ";
  table += kKillSwitchTable;
  return table;
}

}  // namespace

std::string killSwitchRuleset(const KillSwitchRules& rules) {
  if (!safeName(rules.tunnelInterface)) throw DataPlaneError("bad tunnel interface name");
  if (!isIPv4Literal(rules.endpointAddress)) throw DataPlaneError("bad endpoint address");
  for (const std::string& a : rules.controlAddresses) {
    if (!isIPv4Literal(a)) throw DataPlaneError("bad control address");
  }
  // "meta mark 0" would let every unmarked process through to the endpoint.
  if (rules.wireguardMark == 0) throw DataPlaneError("no WireGuard mark");
  std::string controls;
  for (const std::string& a : rules.controlAddresses)
    controls += (controls.empty() ? "" : ", ") + a;
  const std::string table = qualifiedTable();
  std::ostringstream out;
  // "table; delete table; table {...}": the add makes the delete succeed on a first load.
  out << "table " << table << "\n"
      << "delete table " << table << "\n"
      << "table " << table << " {\n"
      << "  chain output {\n"
      << "    type filter hook output priority filter; policy drop;\n"
      << "    oifname \"lo\" accept\n";
  // With `blocked`, the tunnel interface gets no accept rule, so only loopback, the endpoint and
  // control traffic pass.
  if (!rules.blocked) out << "    oifname \"" << rules.tunnelInterface << "\" accept\n";
  out << "    meta mark " << rules.wireguardMark << " ip daddr " << rules.endpointAddress
      << " udp dport " << rules.endpointPort << " accept\n";
  if (!controls.empty()) {
    out << "    meta mark " << rules.controlMark << " ip daddr { " << controls << " } tcp dport "
        << rules.controlPort << " accept\n";
  }
  out << "  }\n"
      << "  chain input {\n"
      << "    type filter hook input priority filter; policy drop;\n"
      << "    iifname \"lo\" accept\n";
  if (!rules.blocked) out << "    iifname \"" << rules.tunnelInterface << "\" accept\n";
  // Inbound endpoint traffic is matched by source address and source port, without a mark.
  out << "    ip saddr " << rules.endpointAddress << " udp sport " << rules.endpointPort
      << " accept\n";
  // Control replies pass only for connections already established, so the control hosts cannot
  // open new connections inward.
  if (!controls.empty()) {
    out << "    ip saddr { " << controls << " } tcp sport " << rules.controlPort
        << " ct state established accept\n";
  }
  out << "  }\n"
      << "  chain forward {\n"
      << "    type filter hook forward priority filter; policy drop;\n";
  // Forwarded traffic passes only through the tunnel interface; when blocked, the chain drops
  // everything.
  if (!rules.blocked) {
    out << "    iifname \"" << rules.tunnelInterface << "\" accept\n"
        << "    oifname \"" << rules.tunnelInterface << "\" accept\n";
  }
  out << "  }\n"
      << "}\n";
  return out.str();
}

// Errors are buffered inside the context so that `run` can read their text instead of libnftables
// printing it.
KillSwitch::KillSwitch() {
  ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx_) throw DataPlaneError("cannot set up nftables");
  nft_ctx_buffer_output(ctx_);
  nft_ctx_buffer_error(ctx_);
}

KillSwitch::~KillSwitch() {
  if (ctx_) nft_ctx_free(ctx_);
}

// Runs the whole text as one command batch. Trailing newlines are trimmed from nftables' message
// before it goes into the exception.
void KillSwitch::run(const std::string& commands) {
  if (nft_run_cmd_from_buffer(ctx_, commands.c_str()) != 0) {
    std::string message = nft_ctx_get_error_buffer(ctx_);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    throw DataPlaneError("nftables refused the firewall rules: " + message);
  }
}

void KillSwitch::apply(const KillSwitchRules& rules) {
  std::string ruleset = killSwitchRuleset(rules);
  // Unchanged rules are not loaded again, unless something else (a firewall manager flushing
  // the ruleset) removed the table meanwhile.
  if (ruleset == loaded_ && present()) return;
  // Cleared before the load, so a failing `run` leaves `loaded_` empty and the next `apply` loads
  // again instead of trusting the old text.
  loaded_.clear();
  run(ruleset);
  loaded_ = std::move(ruleset);
}

// Uses the same add-then-delete pair as the ruleset, so a missing table is created and deleted
// rather than refused. Any error is swallowed to keep the call noexcept.
void KillSwitch::remove() noexcept {
  loaded_.clear();
  try {
    const std::string table = qualifiedTable();
    std::ostringstream commands;
    commands << "table " << table << "\ndelete table " << table << "\n";
    run(commands.str());
  } catch (const DataPlaneError&) {
  }
}

// Runs "list table": success means the table exists, and any `DataPlaneError`, including a missing
// table, counts as absent. The buffered listing is never read.
bool KillSwitch::present() {
  try {
    std::string command = "list table ";
    command += qualifiedTable();
    command += '\n';
    run(command);
    return true;
  } catch (const DataPlaneError&) {
    return false;
  }
}

}  // namespace vz::tunnel
