/*
 * Hands the tunnel's DNS servers and a routing-only root domain for one link to systemd-resolved
 * on the system bus. `setLinkDNS` builds a SetLinkDNS call of (address family, address bytes)
 * pairs and then calls SetLinkDomains. Every step runs only while the shared result `r` is
 * non-negative, so the first failure skips the rest. Errors meaning the service is not on the bus
 * become `absent`; other errors become `failed` with a message.
 */
#include "tools/tunnel-service/wireguard/resolved_dns.h"

#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include <cstring>

namespace vz::tunnel {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

// Both names mean no process owns org.freedesktop.resolve1 on the bus, which is how a missing
// systemd-resolved shows.
bool absentService(const sd_bus_error& error) {
  return sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
         sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

ResolvedOutcome setLinkDNS(int ifindex, const std::vector<std::string>& servers,
                           std::string& error) noexcept {
  sd_bus* bus = nullptr;
  // No system bus at all is treated like a missing systemd-resolved.
  if (sd_bus_open_system(&bus) < 0) return ResolvedOutcome::absent;
  ResolvedOutcome outcome = ResolvedOutcome::applied;
  sd_bus_message* request = nullptr;
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &request, kService, kPath, kManager, "SetLinkDNS");
  if (r >= 0) r = sd_bus_message_append(request, "i", ifindex);
  if (r >= 0) r = sd_bus_message_open_container(request, 'a', "(iay)");
  for (const std::string& server : servers) {
    in_addr address{};
    // A server that is not an IPv4 literal stops with -EINVAL and the call is never sent. Since
    // `failure` stays unset, the reason then comes from strerror.
    if (r < 0 || inet_pton(AF_INET, server.c_str(), &address) != 1) {
      r = r < 0 ? r : -EINVAL;
      break;
    }
    r = sd_bus_message_open_container(request, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(request, "i", AF_INET);
    if (r >= 0) r = sd_bus_message_append_array(request, 'y', &address, sizeof address);
    if (r >= 0) r = sd_bus_message_close_container(request);
  }
  if (r >= 0) r = sd_bus_message_close_container(request);
  // The reply is not kept; a D-Bus error fills `failure` and makes `r` negative.
  if (r >= 0) r = sd_bus_call(bus, request, 0, &failure, nullptr);
  if (r >= 0) {
    // The "a(sb)" array has one entry: domain "." with the routing-only flag 1, which is the "~."
    // domain.
    r = sd_bus_call_method(bus, kService, kPath, kManager, "SetLinkDomains", &failure, nullptr,
                           "ia(sb)", ifindex, 1, ".", 1);
  }
  if (r < 0) {
    if (absentService(failure)) {
      outcome = ResolvedOutcome::absent;
    } else {
      outcome = ResolvedOutcome::failed;
      error = failure.message ? failure.message : std::strerror(-r);
    }
  }
  // Cleanup runs on every path once the bus is open; sd_bus_message_unref accepts a null message.
  sd_bus_error_free(&failure);
  sd_bus_message_unref(request);
  sd_bus_flush_close_unref(bus);
  return outcome;
}

}  // namespace vz::tunnel
