// Feeds arbitrary token text and key-set bytes to the identity-token check. The input is the
// token, a newline, then the key set. Every failure must be one of the check's declared errors;
// anything else (a crash, a sanitizer report, another exception) is a finding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/client_error.h"
#include "core/jose.h"
#include "core/json.h"
#include "core/token_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view token = input.substr(0, newline);
  const std::string_view rest =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const vz::Bytes keySet(rest.begin(), rest.end());
  const vz::Date now{std::chrono::seconds(1'800'000'000)};

  try {
    (void)vz::TokenValidation::verify(token, keySet, std::string("nonce"), std::nullopt, now);
  } catch (const vz::ClientError&) {
  } catch (const vz::JWSParseError&) {
  } catch (const vz::JSONDecodingError&) {
  } catch (const vz::JWKKeyError&) {
  } catch (const vz::JWSSignatureError&) {
  }

  // The claims are reached through verify only with a valid signature, so they are fed
  // directly too: the key-set part doubles as a payload.
  try {
    (void)vz::TokenValidation::validateClaims(keySet, std::nullopt, std::string("subject"), now);
  } catch (const vz::ClientError&) {
  } catch (const vz::JSONDecodingError&) {
  }
  return 0;
}
