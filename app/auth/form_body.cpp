/*
 * Builds token-request bodies. Each value is percent-encoded byte by byte against a fixed set of
 * kept characters, the fields are joined as name=value with "&", and any "+" left in the result is
 * then rewritten as "%2B".
 */
#include "app/auth/form_body.h"

#include <cstring>

namespace vz {

namespace FormBody {

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr char kKept[] = "-._~!$'()*,;=:@/?+";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alphanumeric = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                              (byte >= '0' && byte <= '9');
    // The byte != 0 test is needed because strchr finds kKept's terminating NUL, so a NUL byte
    // would otherwise be kept rather than becoming "%00".
    if (alphanumeric || (byte != 0 && std::strchr(kKept, byte) != nullptr)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

Bytes encode(const std::vector<Field>& fields) {
  std::string joined;
  for (const auto& [name, value] : fields) {
    if (!joined.empty()) joined += '&';
    joined += name;
    joined += '=';
    joined += percentEncode(value);
  }
  Bytes body;
  body.reserve(joined.size());
  for (const char c : joined) {
    // Names are copied unencoded, so this rewrite reaches them too. A value "a+b" ends as "a%2Bb";
    // a "%" in a value is already "%25" by this point.
    if (c == '+') {
      body.insert(body.end(), {'%', '2', 'B'});
    } else {
      body.push_back(static_cast<std::uint8_t>(c));
    }
  }
  return body;
}

}  // namespace FormBody

}  // namespace vz
