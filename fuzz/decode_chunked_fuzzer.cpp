// Feeds arbitrary bytes to the chunked decoder: it must either refuse them with invalidResponse
// or return no more than the limit, never more than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/client_error.h"
#include "core/http_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto body = vz::decodeChunked(std::span(data, size));
    if (body.size() > vz::kMaxResponseBodyBytes || body.size() > size) std::abort();
  } catch (const vz::ClientError& e) {
    if (e.errorCase() != vz::ClientError::invalidResponse) std::abort();
  }
  return 0;
}
