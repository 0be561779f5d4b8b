// What this computer registers with the service as a device: an X25519 key pair and a name.
#pragma once

#include <string>
#include <string_view>

#include "core/types.h"

namespace vz {

namespace DeviceIdentity {

/// The platform the service knows this client by.
inline constexpr std::string_view kPlatform = "LINUX";
/// The client version sent with every registration.
inline constexpr std::string_view kClientVersion = "linux/0.1.0";
/// The device name when the host reports none.
inline constexpr std::string_view kFallbackName = "My Computer";
/// The most user-perceived characters a device name keeps.
inline constexpr int kMaxNameCharacters = 100;

/// A fresh key-agreement key pair, both halves in their raw 32-byte form.
struct KeyPair {
  Bytes privateKey;
  Bytes publicKey;
};

/// Generates a new X25519 key pair. Throws std::runtime_error when the crypto library fails.
KeyPair generateKeyPair();

/// The registered name for a host name: "My Computer" when it is empty, else its first 100
/// extended grapheme clusters (never cut inside one). Malformed UTF-8 is replaced by U+FFFD.
std::string displayName(std::string_view hostName);

}  // namespace DeviceIdentity

}  // namespace vz
