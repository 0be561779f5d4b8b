// Decodes every record type from arbitrary bytes (parsed once). Decoding may refuse the input with
// its own errors, never otherwise; whatever decodes must encode to text that decodes to the same
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/api_records.h"
#include "core/client_error.h"
#include "core/connection.h"
#include "core/http_failure.h"
#include "core/json.h"
#include "core/provider_messages.h"

namespace {

// Decodes `value` as T and throws the result away. Only the two declared error types are caught,
// so any other exception escapes to the fuzzer and counts as a finding.
template <class T>
void decodeOnly(const vz::JSON::Value& value) {
  try {
    (void)vz::JSON::decodeValue<T>(value, {});
  } catch (const vz::JSONDecodingError&) {
  } catch (const vz::ClientError&) {
  }
}

// Decodes `value` as T, encodes it, then decodes that text as T and encodes again. The two texts
// must be equal or the process aborts. Comparing encoded text means that a field the encoder
// writes but the decoder drops or alters shows up as a difference.
template <class T>
void roundTrip(const vz::JSON::Value& value) {
  const auto decoder = vz::JSON::makeDecoder();
  const auto encoder = vz::JSON::makeEncoder();
  try {
    const auto first = encoder.encode(vz::JSON::decodeValue<T>(value, {}));
    if (encoder.encode(decoder.decode<T>(first)) != first) std::abort();
  } catch (const vz::JSONDecodingError&) {
  } catch (const vz::ClientError&) {
  }
}

}  // namespace

// The bytes are parsed once. Input that is not valid JSON returns 0 before any record type is
// tried.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vz::JSON::Value value;
  try {
    value = vz::JSON::Decoder::parse(text);
  } catch (const vz::JSONDecodingError&) {
    return 0;
  }
  // Each type is tried separately on the same parsed value, so one type refusing the input does
  // not stop the others from running.
  decodeOnly<vz::Identity>(value);
  decodeOnly<vz::Discovery>(value);
  decodeOnly<vz::Subscription>(value);
  decodeOnly<vz::AuthSession>(value);
  decodeOnly<vz::Problem>(value);
  decodeOnly<std::vector<vz::AuthSession>>(value);
  // From here on, every type that decodes must also survive the encode-decode-encode comparison.
  roundTrip<vz::Customer>(value);
  roundTrip<vz::Access>(value);
  roundTrip<vz::Location>(value);
  roundTrip<std::vector<vz::Location>>(value);
  roundTrip<vz::Device>(value);
  roundTrip<vz::RegisterDevice>(value);
  roundTrip<vz::Connect>(value);
  roundTrip<vz::SwitchLocation>(value);
  roundTrip<vz::Operation>(value);
  roundTrip<vz::Configuration>(value);
  roundTrip<vz::Connection>(value);
  roundTrip<vz::RelayRequest>(value);
  roundTrip<vz::RelayResponse>(value);
  roundTrip<vz::TunnelPayload>(value);
  roundTrip<vz::ProviderMessage>(value);
  roundTrip<vz::TunnelHealth>(value);
  return 0;
}
