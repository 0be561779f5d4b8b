// The saved tunnel configurations of the client, kept in one JSON file under the service's
// state folder and replaced atomically on every change.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vz::tunnel {

/// One saved configuration, as the client's preferences hold it.
struct SavedConfiguration {
  struct Protocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    bool includeAllNetworks = false;
    bool excludeLocalNetworks = false;
    bool excludeAPNs = false;
    bool disconnectOnSleep = false;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };

  /// Chosen by the service when the configuration is first saved.
  std::string id;
  std::optional<Protocol> protocol;
  std::string localizedDescription;
  bool enabled = false;

  /// The wire and file form: {"id","localizedDescription","enabled","protocol"?}.
  JSON::Value toJSON() const;
  /// Reads the wire or file form; texts longer than 1024 bytes and wrong types throw
  /// `JSONDecodingError`. A missing "id" reads as empty.
  static SavedConfiguration fromJSON(const JSON::Value& value);

  friend bool operator==(const SavedConfiguration&, const SavedConfiguration&) = default;
};

class ConfigurationStore {
 public:
  static constexpr std::size_t kMaxConfigurations = 32;

  /// Creates `stateFolder` (0700) when missing, removes the temporary files of saves that were
  /// cut short ("configurations.json.XXXXXX") and reads the file. A file that cannot be read
  /// is set aside as "configurations.json.unreadable" and the store starts empty. Throws
  /// `std::runtime_error` when the folder cannot be created.
  explicit ConfigurationStore(std::filesystem::path stateFolder);

  const std::vector<SavedConfiguration>& all() const { return configurations_; }
  const SavedConfiguration* find(const std::string& id) const;

  /// Adds (empty id: a new id is chosen) or replaces a configuration and writes the file.
  /// Returns what was stored. Throws `std::out_of_range` for an unknown id or one too many,
  /// and `std::runtime_error` when the file cannot be written; the store is then unchanged.
  SavedConfiguration save(SavedConfiguration configuration);

  const std::filesystem::path& file() const { return file_; }

 private:
  void write(const std::vector<SavedConfiguration>& configurations) const;

  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::vector<SavedConfiguration> configurations_;
};

}  // namespace vz::tunnel
