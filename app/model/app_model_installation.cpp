// The installation record of AppModel: persisting it and making sure a usable device exists.
#include <string>
#include <vector>

#include "app/model/app_model.h"
#include "app/model/device_identity.h"
#include "app/platform/process_info.h"
#include "core/async/task_context.h"
#include "core/client_error.h"
#include "core/json.h"

namespace vz {

namespace {

constexpr std::size_t kDevicePageSize = 100;

Installation newInstallation() {
  auto keys = DeviceIdentity::generateKeyPair();
  RegisterDevice registration(
      DeviceIdentity::displayName(ProcessInfo::hostName()), std::string(DeviceIdentity::kPlatform),
      JSON::encodeBase64(keys.publicKey), std::string(DeviceIdentity::kClientVersion));
  return Installation{std::move(keys.privateKey), std::move(registration),
                      UUID::random().uuidString(), std::nullopt, std::nullopt};
}

}  // namespace

void AppModel::persistInstallation() {
  checkCancellation();
  if (!installation || !accountKey) throw ClientError(ClientError::signInRequired);
  const Bytes data = JSON::makeEncoder().encodeBytes(*installation);
  store->write(data, *accountKey);
}

Task<std::string> AppModel::ensureDevice() {
  if (installation && installation->deviceID) {
    // A device registered before: it must still be listed and active. Nothing is registered
    // or written on this path.
    const std::string deviceID = *installation->deviceID;
    for (std::size_t offset = 0;; offset += kDevicePageSize) {
      const auto page = co_await api->request<std::vector<Device>>(
          "/api/v1/devices?offset=" + std::to_string(offset) + "&limit=100", "GET", std::nullopt,
          std::nullopt, true);
      for (const auto& device : page) {
        if (device.id != deviceID) continue;
        if (device.status != "ACTIVE") throw ClientError(ClientError::deviceUnavailable);
        co_return deviceID;
      }
      if (page.size() < kDevicePageSize) throw ClientError(ClientError::deviceUnavailable);
    }
  }

  if (!installation) {
    // The record reaches the secret store before the registration is sent, so an interrupted
    // registration is repeated with the same key pair and idempotency key.
    installation = newInstallation();
    persistInstallation();
  }
  if (!installation) throw ClientError(ClientError::invalidConfiguration);

  const Bytes body = JSON::makeEncoder().encodeBytes(installation->registration);
  const auto device = co_await api->request<Device>("/api/v1/devices", "POST", body,
                                                    installation->registrationKey, true);
  if (!UUID::isCanonical(device.id)) throw ClientError(ClientError::invalidResponse);
  if (device.status != "ACTIVE") throw ClientError(ClientError::invalidResponse);
  if (installation) installation->deviceID = device.id;
  persistInstallation();
  co_return device.id;
}

}  // namespace vz
