// Feeds arbitrary bytes to the reply parser: it must either refuse them with invalidResponse or
// return a status and body within its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/client_error.h"
#include "core/http_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto [body, status] = vz::parseResponse(std::span(data, size));
    if (status < 200 || status > 599) std::abort();
    if (body.size() > vz::kMaxResponseBodyBytes || body.size() > size) std::abort();
  } catch (const vz::ClientError& e) {
    if (e.errorCase() != vz::ClientError::invalidResponse) std::abort();
  }
  return 0;
}
