// Random identifiers: the model's task generation stamp and every idempotency key it makes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vz {

/// A 128-bit UUID. Equality compares the bytes.
class UUID {
 public:
  /// A version-4 UUID from the system's secure random source (OpenSSL's RAND_bytes); aborts
  /// the process when that source fails, since no key may be made from weak randomness.
  static UUID random();

  /// The canonical 36-character text, upper-case hexadecimal with four hyphens.
  std::string uuidString() const;

  /// True when `text` is a UUID in canonical form: 8-4-4-4-12 hexadecimal digits of either
  /// letter case, nothing else.
  static bool isCanonical(std::string_view text);

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace vz
