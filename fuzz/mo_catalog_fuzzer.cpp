// The MO reader on arbitrary bytes: parsing never reads outside the input, and every string a
// parsed catalogue hands out lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/platform/mo_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto catalog = vz::MOCatalog::parse(bytes);
  if (!catalog) return 0;
  for (const std::string_view key : {"connect", "quit", "DEVICE_REVOKED", "", "a"}) {
    if (const auto text = catalog->find(key)) {
      if (text->data() < bytes.data() ||
          text->data() + text->size() > bytes.data() + bytes.size()) {
        std::abort();
      }
    }
  }
  return 0;
}
