// The system VPN service as the tunnel controller sees it: saved tunnel configurations, one
// tunnel session per configuration with its status, start and stop, and provider messages.
// On Linux the service is tools/tunnel-service, reached over its Unix socket; tests use an
// in-memory fake.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/types.h"

namespace vz {

/// The tunnel's status; the numbers are the service's wire values.
enum class VPNStatus {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

/// A saved tunnel configuration's provider settings.
struct TunnelProviderProtocol {
  std::string providerBundleIdentifier;
  std::string serverAddress;
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
  bool excludeAPNs = false;
  bool disconnectOnSleep = false;

  friend bool operator==(const TunnelProviderProtocol&, const TunnelProviderProtocol&) = default;
};

/// The running (or stopped) tunnel of one configuration.
class VPNSession {
 public:
  virtual ~VPNSession() = default;

  /// The last status the service reported; answered at once, without I/O.
  virtual VPNStatus status() const = 0;

  /// Asks the service to start the tunnel with `options` (the "payload" option carries the
  /// start payload). Returns once the service accepted the request; throws its refusal.
  virtual Task<> startTunnel(std::map<std::string, Bytes> options) = 0;

  /// Asks the service to stop the tunnel; returns at once and reports nothing.
  virtual void stopVPNTunnel() = 0;

  /// Sends one provider message. `responseHandler` is called at most once, on any thread, with
  /// the provider's reply (none when it answered nothing or the service went away). Throws
  /// when the message cannot be sent at all; the handler is then never called.
  virtual void sendProviderMessage(Bytes message,
                                   std::function<void(std::optional<Bytes>)> responseHandler) = 0;
};

/// One saved tunnel configuration. Fields are edited in memory and kept by `saveToPreferences`.
class VPNManager {
 public:
  virtual ~VPNManager() = default;

  std::optional<TunnelProviderProtocol> protocolConfiguration;
  std::string localizedDescription;
  bool isEnabled = false;

  virtual Task<> saveToPreferences() = 0;
  virtual Task<> loadFromPreferences() = 0;

  /// The configuration's tunnel session; none when the service offers no provider session.
  virtual std::shared_ptr<VPNSession> connection() = 0;
};

/// The service's saved configurations of this application.
class VPNPreferences {
 public:
  virtual ~VPNPreferences() = default;

  /// Every saved configuration of the application; throws the service's error.
  virtual Task<std::vector<std::shared_ptr<VPNManager>>> loadAllFromPreferences() = 0;

  /// A new, unsaved configuration.
  virtual std::shared_ptr<VPNManager> makeManager() = 0;
};

}  // namespace vz
