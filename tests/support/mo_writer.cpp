/*
 * Lays out an MO image in the chosen byte order. It writes a seven-word header, then the table of
 * originals and the table of translations as (length, offset) pairs, then the NUL-terminated
 * strings in table order.
 */
#include "tests/support/mo_writer.h"

#include <algorithm>
#include <cstdint>

namespace vz {

std::string makeMOFile(std::vector<std::pair<std::string, std::string>> entries, bool bigEndian) {
  std::sort(entries.begin(), entries.end());
  std::string out;
  const auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      const int shift = bigEndian ? 24 - 8 * i : 8 * i;
      out += static_cast<char>((v >> shift) & 0xff);
    }
  };
  const auto count = static_cast<std::uint32_t>(entries.size());
  // The header is 7 words, or 28 bytes, and each table takes 8 bytes per entry. With 2 entries,
  // the translations table starts at 44 and the strings at 60.
  const std::uint32_t originals = 28;
  const std::uint32_t translations = originals + 8 * count;
  std::uint32_t next = translations + 8 * count;
  put(0x950412de);
  put(0);
  put(count);
  put(originals);
  put(translations);
  put(0);
  put(next);
  std::string strings;
  for (const bool translated : {false, true}) {
    for (const auto& [original, translation] : entries) {
      const std::string& text = translated ? translation : original;
      put(static_cast<std::uint32_t>(text.size()));
      put(next);
      strings += text;
      strings += '\0';
      next += static_cast<std::uint32_t>(text.size()) + 1;
    }
  }
  return out + strings;
}

}  // namespace vz
