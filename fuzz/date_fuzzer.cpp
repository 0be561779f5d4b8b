// Parses arbitrary text as a date; a parsed date must survive formatting (minus its fraction).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto date = vz::JSON::parseDate(text);
  if (!date) return 0;
  const auto again = vz::JSON::parseDate(vz::JSON::formatDate(*date));
  if (!again || *again > *date || *date - *again >= std::chrono::seconds(1)) std::abort();
  return 0;
}
