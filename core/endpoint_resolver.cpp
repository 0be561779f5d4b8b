/*
 * Turns a host into one IPv4 literal. `resolve` returns a literal host unchanged and otherwise
 * runs a blocking lookup on a worker thread, checking cancellation before and after it.
 * `resolveIPv4` asks getaddrinfo for IPv4 entries, and `firstIPv4Address` returns the first whose
 * numeric text is an IPv4 literal.
 */
#include "core/endpoint_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <memory>

#include "core/async/run_on_worker.h"
#include "core/client_error.h"
#include "core/url_policy.h"

namespace vz::EndpointResolver {

std::optional<std::string> firstIPv4Address(const addrinfo* list) {
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    std::array<char, 1025> host{};
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, host.data(), host.size(), nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      continue;
    }
    // Makes sure the text built on the next line ends inside the buffer.
    host.back() = '\0';
    std::string text(host.data());
    if (isIPv4Literal(text)) return text;
  }
  return std::nullopt;
}

std::string resolveIPv4(const std::string& host) {
  // The C resolver would silently read a name with an embedded NUL as a shorter one.
  if (host.find('\0') != std::string::npos) {
    throw ClientError(ClientError::endpointResolutionFailed);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Fixing one socket type avoids getting the same address once per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) {
    throw ClientError(ClientError::endpointResolutionFailed);
  }
  // Frees the list on every later path, including the throw below.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);
  auto address = firstIPv4Address(list.get());
  if (!address) throw ClientError(ClientError::endpointResolutionFailed);
  return *std::move(address);
}

Task<std::string> resolve(std::string host) { return resolve(std::move(host), &resolveIPv4); }

Task<std::string> resolve(std::string host, Lookup lookup) {
  checkCancellation();
  if (isIPv4Literal(host)) co_return host;
  auto work = [host, lookup = std::move(lookup)] { return lookup(host); };
  std::string address = co_await runOnWorker(std::move(work));
  // A lookup can't be interrupted, so a task cancelled while it ran gets CancellationError here
  // instead of the address.
  checkCancellation();
  co_return address;
}

}  // namespace vz::EndpointResolver
