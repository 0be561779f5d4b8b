/*
 * Checks and converts the leased connection and its tunnel configuration before either is used.
 * `Connection::fromJSON` and `Configuration::fromJSON` read each field under the same key that
 * `toJSON` writes, so a value round-trips unchanged. `Connection::validate` checks identity,
 * status and lease, then hands off to `Configuration::validate`. Every configuration failure goes
 * through `refuse`, so callers see one `invalidConfiguration` whatever rule failed.
 */
#include "core/connection.h"

#include <algorithm>

#include "core/client_error.h"
#include "core/url_policy.h"

namespace vz {
namespace {

[[noreturn]] void refuse() { throw ClientError(ClientError::invalidConfiguration); }

bool isValidLabel(std::string_view label) {
  // A DNS label is 1 to 63 letters, digits or hyphens, with no hyphen at either end; "a-b" passes,
  // "-ab" does not.
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Splits at each dot and checks every piece, so an empty label from "a..b" or a trailing dot in
// "a.b." fails.
bool hasValidLabels(std::string_view host) {
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    // On the last label `dot` is npos, so `dot - start` is huge and `substr` simply takes the rest
    // of the host.
    if (!isValidLabel(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

void Configuration::validate() const {
  // 253 characters is the longest host name allowed; an empty host is refused before the labels
  // are split.
  if (endpointHost.empty() || endpointHost.size() > 253) refuse();
  if (!hasValidLabels(endpointHost)) refuse();
  if (endpointPort < 1 || endpointPort > 65535) refuse();
  // The key must decode to exactly 32 bytes that are not all zero.
  const auto key = JSON::decodeBase64(serverPublicKey);
  if (!key || key->size() != 32 ||
      std::all_of(key->begin(), key->end(), [](std::uint8_t b) { return b == 0; })) {
    refuse();
  }
  if (assignedAddresses.empty() || assignedAddresses.size() > kMaxAssignedAddresses ||
      !std::all_of(assignedAddresses.begin(), assignedAddresses.end(),
                   [](const std::string& a) { return isValidIPv4CIDR(a); })) {
    refuse();
  }
  if (dnsServers.empty() || dnsServers.size() > kMaxDNSServers ||
      !std::all_of(dnsServers.begin(), dnsServers.end(),
                   [](const std::string& d) { return isIPv4Literal(d); })) {
    refuse();
  }
  // Exactly one route, the full IPv4 route; an extra entry or a duplicate is refused too.
  if (allowedIPs != std::vector<std::string>{"0.0.0.0/0"}) refuse();
  if (mtu < 576 || mtu > 9000) refuse();
  if (persistentKeepalive < 0 || persistentKeepalive > 65535) refuse();
}

// Only the upper limits are checked, in the order of the list below, and the first list that is
// too long wins: 70 assigned addresses gives "more than 64 assigned addresses (70)".
std::optional<std::string> Configuration::oversizedList() const {
  const struct {
    std::size_t size;
    std::size_t limit;
    const char* name;
  } lists[] = {{assignedAddresses.size(), kMaxAssignedAddresses, "assigned addresses"},
               {dnsServers.size(), kMaxDNSServers, "DNS servers"},
               {allowedIPs.size(), kMaxAllowedIPs, "allowed IPs"}};
  for (const auto& list : lists) {
    if (list.size > list.limit) {
      return "more than " + std::to_string(list.limit) + " " + list.name + " (" +
             std::to_string(list.size) + ")";
    }
  }
  return std::nullopt;
}

Configuration Configuration::fromJSON(const JSON::ObjectReader& r) {
  // The braced values follow the declaration order of `Configuration`'s members, so reordering
  // either breaks the mapping.
  return Configuration{
      r.required<std::string>("endpointHost"),
      r.required<std::int64_t>("endpointPort"),
      r.required<std::string>("serverPublicKey"),
      r.required<std::vector<std::string>>("assignedAddresses"),
      r.required<std::vector<std::string>>("dnsServers"),
      r.required<std::vector<std::string>>("allowedIPs"),
      r.required<std::int64_t>("mtu"),
      r.required<std::int64_t>("persistentKeepalive"),
      r.required<std::int64_t>("configurationRevision"),
  };
}

void Configuration::toJSON(JSON::ObjectWriter& w) const {
  w.set("endpointHost", endpointHost);
  w.set("endpointPort", endpointPort);
  w.set("serverPublicKey", serverPublicKey);
  w.set("assignedAddresses", assignedAddresses);
  w.set("dnsServers", dnsServers);
  w.set("allowedIPs", allowedIPs);
  w.set("mtu", mtu);
  w.set("persistentKeepalive", persistentKeepalive);
  w.set("configurationRevision", configurationRevision);
}

void Connection::validate(const std::string& expectedDeviceId,
                          const std::string& expectedLocationId, Date now) const {
  if (deviceId != expectedDeviceId) refuse();
  if (locationId != expectedLocationId) refuse();
  if (status != "READY") refuse();
  if (!configuration) refuse();
  // A lease ending exactly at `now` counts as expired.
  if (!(leaseExpiresAt > now)) throw ClientError(ClientError::expiredLease);
  configuration->validate();
}

Connection Connection::fromJSON(const JSON::ObjectReader& r) {
  return Connection{
      r.required<std::string>("id"),
      r.required<std::string>("deviceId"),
      r.required<std::string>("locationId"),
      r.required<std::string>("status"),
      r.required<Date>("leaseExpiresAt"),
      r.optional<Date>("lastHandshakeAt"),
      r.optional<Configuration>("configuration"),
  };
}

void Connection::toJSON(JSON::ObjectWriter& w) const {
  w.set("id", id);
  w.set("deviceId", deviceId);
  w.set("locationId", locationId);
  w.set("status", status);
  w.set("leaseExpiresAt", leaseExpiresAt);
  w.set("lastHandshakeAt", lastHandshakeAt);
  w.set("configuration", configuration);
}

std::optional<IPv4CIDR> parseIPv4CIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = text.substr(0, slash);
  const auto prefix = text.substr(slash + 1);
  if (!isIPv4Literal(address)) return std::nullopt;
  // At most two digits and no leading zero, so "0" and "32" pass, "024" fails, and `value` cannot
  // exceed 99 before the range check.
  if (prefix.empty() || prefix.size() > 2 || (prefix.size() == 2 && prefix.front() == '0')) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 32) return std::nullopt;
  return IPv4CIDR{std::string(address), value};
}

// Discards the parsed parts; `Configuration::validate` uses this for each assigned address.
bool isValidIPv4CIDR(std::string_view text) { return parseIPv4CIDR(text).has_value(); }

}  // namespace vz
