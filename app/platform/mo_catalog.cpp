/*
 * Parses a gettext MO file held in memory into a map from singular original to singular
 * translation, without copying strings. parse reads the header in whichever byte order the magic
 * number shows and checks the table bounds in 64-bit arithmetic. It then walks both string tables
 * entry by entry through stringAt, and any failure rejects the whole file. find answers lookups
 * from that map.
 */
#include "app/platform/mo_catalog.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace vz {
namespace {

constexpr std::uint32_t kMagic = 0x950412de;
constexpr std::uint32_t kMagicSwapped = 0xde120495;
constexpr std::size_t kHeaderSize = 28;

std::uint32_t swap(std::uint32_t v) { return __builtin_bswap32(v); }

// memcpy avoids an unaligned load. The caller must already know that at + 4 fits inside data.
std::uint32_t readLittleEndian(std::string_view data, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, data.data() + at, sizeof v);
  return std::endian::native == std::endian::little ? v : swap(v);
}

// The string described by the table entry at `at`, or none when it reaches past the end or
// lacks its NUL.
std::optional<std::string_view> stringAt(std::string_view data, std::uint64_t at, bool swapped) {
  // at is 64-bit, so originals + i * 8 built from 32-bit header values cannot wrap.
  if (at + 8 > data.size()) return std::nullopt;
  std::uint32_t length = readLittleEndian(data, at);
  std::uint32_t offset = readLittleEndian(data, at + 4);
  if (swapped) {
    length = swap(length);
    offset = swap(offset);
  }
  // Widened so that offset + length cannot wrap: offset 0xFFFFFFF0 with length 0x20 gives
  // 0x100000010, past any data, instead of 0x10. The terminating NUL at data[end] must itself lie
  // inside data, hence >=.
  const std::uint64_t end = std::uint64_t{offset} + length;
  if (end >= data.size() || data[end] != '\0') return std::nullopt;
  return data.substr(offset, length);
}

// The first form of a message: gettext stores plural forms after a NUL.
std::string_view singular(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

std::optional<MOCatalog> MOCatalog::parse(std::string_view data) {
  if (data.size() < kHeaderSize) return std::nullopt;
  const std::uint32_t magic = readLittleEndian(data, 0);
  if (magic != kMagic && magic != kMagicSwapped) return std::nullopt;
  // A file from a machine of the other byte order reads its magic as kMagicSwapped, and every
  // later field is swapped back.
  const bool swapped = magic == kMagicSwapped;
  const auto field = [&](std::size_t index) {
    const std::uint32_t v = readLittleEndian(data, index * 4);
    return swapped ? swap(v) : v;
  };
  const std::uint32_t revision = field(1);
  // The major revision is the upper 16 bits: 0x00010001 passes, 0x00020000 is refused.
  if ((revision >> 16) > 1) return std::nullopt;
  const std::uint64_t count = field(2);
  const std::uint64_t originals = field(3);
  const std::uint64_t translations = field(4);
  const std::uint64_t hashSize = field(5);
  const std::uint64_t hashOffset = field(6);
  // Each table entry is 8 bytes (length, then offset). For example, count 3 at originals 28 needs
  // at least 52 bytes.
  if (originals + count * 8 > data.size() || translations + count * 8 > data.size()) {
    return std::nullopt;
  }
  if (hashSize != 0 && hashOffset + hashSize * 4 > data.size()) return std::nullopt;

  MOCatalog catalog;
  // size_ is the header's count, including the header entry and any duplicates, so it can exceed
  // index_.size().
  catalog.size_ = count;
  catalog.index_.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto original = stringAt(data, originals + i * 8, swapped);
    const auto translation = stringAt(data, translations + i * 8, swapped);
    if (!original || !translation) return std::nullopt;
    catalog.index_.emplace(singular(*original), singular(*translation));
  }
  return catalog;
}

std::optional<std::string_view> MOCatalog::find(std::string_view key) const {
  // The empty original is the catalogue's header entry, whose translation holds metadata, not
  // text.
  if (key.empty()) return std::nullopt;
  const auto entry = index_.find(key);
  // An empty translation marks an untranslated message, so none lets the caller fall back to the
  // key.
  if (entry == index_.end() || entry->second.empty()) return std::nullopt;
  return entry->second;
}

}  // namespace vz
