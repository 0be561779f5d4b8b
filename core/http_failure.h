// The error of a non-2xx API reply, with the API's problem body when it sent one.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace vz {

/// The API's error body; every field may be absent.
struct Problem {
  /// Machine error code; the window uses it as a localization key.
  std::optional<std::string> code{};
  /// Human-readable explanation.
  std::optional<std::string> detail{};
  std::optional<std::int64_t> status{};
  /// The server's request identifier, shown to the user as support ID.
  std::optional<std::string> requestId{};

  static Problem fromJSON(const JSON::ObjectReader& r);
  friend bool operator==(const Problem&, const Problem&) = default;
};

/// Thrown for a non-2xx API reply. `what()` names the status and the problem code only.
class HTTPFailure : public std::runtime_error {
 public:
  HTTPFailure(int status, std::optional<Problem> problem);

  /// The reply's HTTP status code.
  int status;
  /// The decoded reply body; none when the body was not a problem document.
  std::optional<Problem> problem;
};

}  // namespace vz
