/*
 * Maps each `ClientError` case to its string name by index in one table, used by `rawValue`,
 * `what` and the reverse lookup `fromRawValue`. An entry's position is its case's numeric value,
 * so the table order must follow the case order.
 */
#include "core/client_error.h"

#include <array>

namespace vz {
namespace {

constexpr std::array<const char*, ClientError::kCaseCount> kNames = {
    "invalidCredentials",
    "nativeLoginUnavailable",
    "accountSetupRequired",
    "loginRateLimited",
    "installInApplications",
    "systemExtensionApprovalRequired",
    "systemExtensionRestartNeeded",
    "endpointResolutionFailed",
    "tunnelStartFailed",
    "tunnelStartTimedOut",
    "controlConnectionFailed",
    "invalidResponse",
    "invalidIdentity",
    "invalidConfiguration",
    "expiredLease",
    "accessDenied",
    "signInRequired",
    "operationFailed",
    "operationTimedOut",
    "sessionChanged",
    "tunnelUnavailable",
    "keychainFailure",
    "noHandshake",
    "deviceUnavailable",
    "cleanupPending",
};

}  // namespace

// Indexes the table directly, so `case_` must lie within `0` to `kCaseCount - 1`.
std::string_view ClientError::rawValue() const noexcept { return kNames[case_]; }

const char* ClientError::what() const noexcept { return kNames[case_]; }

std::optional<ClientError> ClientError::fromRawValue(std::string_view raw) noexcept {
  for (int i = 0; i < kCaseCount; ++i) {
    // A linear, case-sensitive comparison against every name; any string matching none yields
    // nullopt.
    if (raw == kNames[i]) return ClientError(static_cast<Case>(i));
  }
  return std::nullopt;
}

}  // namespace vz
