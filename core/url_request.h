// The request that every HTTP transport of the client takes: the platform's URL request, kept
// as a plain value.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/types.h"
#include "core/url.h"

namespace vz {

/// One HTTP request. Transports send exactly what is set here; nothing is defaulted on the way
/// except the method (absent reads as "GET").
struct URLRequest {
  /// Where the request goes; a request without URL is refused by every transport.
  std::optional<URL> url;
  /// The HTTP method as given (compared case-sensitively); absent means "GET".
  std::optional<std::string> method;
  /// Header fields, names and values as set (names are not case-folded).
  std::map<std::string, std::string> headerFields;
  /// The body; absent and empty are different (an empty body is still a body).
  std::optional<Bytes> body;
  /// How long the whole exchange may take.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};

  friend bool operator==(const URLRequest&, const URLRequest&) = default;
};

}  // namespace vz
