// The one error enumeration of the client: every failure the client decides itself is a case.
#pragma once

#include <exception>
#include <optional>
#include <string_view>

namespace vz {

/// An error without payload. Its raw value is the case name, which is also its `what()` and
/// the localization key under which the window shows it.
class ClientError : public std::exception {
 public:
  enum Case {
    invalidCredentials,
    nativeLoginUnavailable,
    accountSetupRequired,
    loginRateLimited,
    installInApplications,
    systemExtensionApprovalRequired,
    systemExtensionRestartNeeded,
    endpointResolutionFailed,
    tunnelStartFailed,
    tunnelStartTimedOut,
    controlConnectionFailed,
    invalidResponse,
    invalidIdentity,
    invalidConfiguration,
    expiredLease,
    accessDenied,
    signInRequired,
    operationFailed,  // declared only; nothing raises it
    operationTimedOut,
    sessionChanged,
    tunnelUnavailable,
    keychainFailure,
    noHandshake,
    deviceUnavailable,
    cleanupPending,
  };
  static constexpr int kCaseCount = cleanupPending + 1;

  ClientError(Case c) noexcept : case_(c) {}  // NOLINT: implicit from a case

  Case errorCase() const noexcept { return case_; }

  /// The case name, e.g. "tunnelStartTimedOut".
  std::string_view rawValue() const noexcept;

  const char* what() const noexcept override;

  /// Exact, case-sensitive match of a case name; anything else is none.
  static std::optional<ClientError> fromRawValue(std::string_view raw) noexcept;

  friend bool operator==(const ClientError& a, const ClientError& b) noexcept {
    return a.case_ == b.case_;
  }

 private:
  Case case_;
};

}  // namespace vz
