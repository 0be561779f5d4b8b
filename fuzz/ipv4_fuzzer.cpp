// Checks the IPv4 literal and CIDR tests against the C library's own parser: a literal is
// exactly what inet_pton reads and inet_ntop writes back, and a CIDR is exactly the text its
// parts write back, with a prefix that C readers (libnl uses strtoul with base 0) read alike.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/connection.h"
#include "core/url_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool literal = vz::isIPv4Literal(text);
  in_addr address{};
  std::array<char, INET_ADDRSTRLEN> canonical{};
  const bool canonicalByLibc =
      text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &address) == 1 &&
      inet_ntop(AF_INET, &address, canonical.data(), canonical.size()) != nullptr &&
      text == canonical.data();
  if (literal != canonicalByLibc) std::abort();

  const auto cidr = vz::parseIPv4CIDR(text);
  if (cidr.has_value() != vz::isValidIPv4CIDR(text)) std::abort();
  if (cidr) {
    if (!vz::isIPv4Literal(cidr->address)) std::abort();
    if (cidr->address + "/" + std::to_string(cidr->prefixLength) != text) std::abort();
    const char* prefix = text.c_str() + cidr->address.size() + 1;
    if (std::strtoul(prefix, nullptr, 0) != static_cast<unsigned long>(cidr->prefixLength)) {
      std::abort();
    }
  }
  if (literal && !vz::isValidIPv4CIDR(text + "/32")) std::abort();
  return 0;
}
