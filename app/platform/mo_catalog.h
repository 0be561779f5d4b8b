// A compiled gettext catalogue (the MO format that msgfmt writes), read from bytes in memory.
// Used for the language tables; the bytes come from files on disk, so every offset is checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vz {

class MOCatalog {
 public:
  /// Checks the whole catalogue: the magic number in either byte order, a known major revision,
  /// and every table and string inside `data` with its terminating NUL. None when any check
  /// fails, so a damaged file reads as a missing table, never as a partial one. The catalogue
  /// views `data`, which must outlive it.
  static std::optional<MOCatalog> parse(std::string_view data);

  /// The translation of `key` (the message's singular form); none when the catalogue has no
  /// entry, or only an empty translation, for it. The empty key (the catalogue's header) has
  /// none.
  std::optional<std::string_view> find(std::string_view key) const;

  /// The number of entries in the file, the header included.
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
  // Singular original to translation; the first of duplicate originals wins.
  std::unordered_map<std::string_view, std::string_view> index_;
};

}  // namespace vz
