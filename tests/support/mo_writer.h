// Builds gettext MO files in memory, in either byte order, for tests and benchmarks of the
// language tables.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vz {

/// An MO file holding `entries` (original, translation), sorted by original as msgfmt writes
/// them: header, both tables, no hash table, then the strings with their NULs.
std::string makeMOFile(std::vector<std::pair<std::string, std::string>> entries,
                       bool bigEndian = false);

}  // namespace vz
