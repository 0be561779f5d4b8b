// Turns a host name into one IPv4 address before the tunnel starts, so that the tunnel side
// never needs name resolution.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/async/task.h"

struct addrinfo;

namespace vz::EndpointResolver {

/// A blocking lookup of one host to a canonical IPv4 literal; throws on failure.
using Lookup = std::function<std::string(const std::string& host)>;

/// The system lookup: getaddrinfo for IPv4 over UDP, then the first entry whose numeric text
/// is a canonical IPv4 literal. No retry, no cache. Throws `endpointResolutionFailed`.
std::string resolveIPv4(const std::string& host);

/// The first entry of a getaddrinfo list, in list order, whose numeric host text is a canonical
/// IPv4 literal; entries that cannot be converted are skipped.
std::optional<std::string> firstIPv4Address(const addrinfo* list);

/// An IPv4 literal is returned as it is; any other host is looked up with `resolveIPv4` on a
/// worker thread. The lookup is not stopped by cancellation: a task cancelled before or while
/// it runs gets `CancellationError` (after the lookup has ended), never the address. Lookup
/// errors are passed on.
Task<std::string> resolve(std::string host);

/// `resolve` with another blocking lookup in place of `resolveIPv4`.
Task<std::string> resolve(std::string host, Lookup lookup);

}  // namespace vz::EndpointResolver
