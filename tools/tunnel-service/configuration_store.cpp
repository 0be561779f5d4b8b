/*
 * Keeps the saved tunnel configurations in memory and in configurations.json inside a state
 * folder. The constructor creates the folder when it is missing, removes temporary files left by
 * interrupted saves, then loads the file; an unreadable file is renamed aside and the store starts
 * empty. save changes a copy of the list, has write put the whole copy on disk, and only then
 * takes the copy as the list, so a failed write leaves memory and disk as they were.
 * SavedConfiguration's toJSON and fromJSON convert one entry to and from the file's form.
 */
#include "tools/tunnel-service/configuration_store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace vz::tunnel {

namespace {

// Upper bound, in bytes of the decoded string, on each text field read by `text`.
constexpr std::size_t kMaxText = 1024;

// An absent field reads as an empty string; a longer one than kMaxText throws JSONDecodingError.
std::string text(const JSON::ObjectReader& r, std::string_view key) {
  auto value = r.optional<std::string>(key).value_or("");
  if (value.size() > kMaxText)
    throw JSONDecodingError("field \"" + std::string(key) + "\" is too long");
  return value;
}

// 16 random bytes as 32 lowercase hex digits, high half of each byte first: byte 0xa7 gives "a7".
// Throws when OpenSSL cannot supply the bytes.
std::string newIdentifier() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof(raw)) != 1) throw std::runtime_error("no random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : raw) {
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 15]);
  }
  return id;
}

// Reads errno when called, so it must be called before anything else can change errno.
std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Must agree with the mkstemp template in write, which is this prefix plus "XXXXXX".
constexpr std::string_view kTemporaryPrefix = "configurations.json.";

// The name mkstemp gives a temporary file of `write`: the prefix and six letters or digits.
bool isTemporaryName(std::string_view name) {
  // "configurations.json.a1B2c3" matches; "configurations.json.unreadable" has a ten-letter
  // suffix, so the set-aside file is kept.
  if (!name.starts_with(kTemporaryPrefix)) return false;
  const std::string_view suffix = name.substr(kTemporaryPrefix.size());
  return suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// Saves cut short by a kill leave their temporary file behind; only the file itself counts.
void removeTemporaryFiles(const std::filesystem::path& folder) {
  // Errors are ignored: a folder that cannot be listed yields no entries and nothing is removed.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!isTemporaryName(entry.path().filename().string())) continue;
    // Symlinks, folders and other kinds of entry with a matching name are left alone.
    if (entry.symlink_status(error).type() != std::filesystem::file_type::regular) continue;
    // A failed removal is only logged; loading goes on.
    if (unlink(entry.path().c_str()) != 0) {
      std::cerr << "tunnel-service: cannot remove " << entry.path().string() << ": "
                << std::strerror(errno) << "\n";
    }
  }
}

}  // namespace

JSON::Value SavedConfiguration::toJSON() const {
  JSON::Value value = JSON::Value::object();
  value["id"] = id;
  value["localizedDescription"] = localizedDescription;
  value["enabled"] = enabled;
  // Without a protocol the "protocol" key is left out.
  if (protocol) {
    value["protocol"] = {{"providerBundleIdentifier", protocol->providerBundleIdentifier},
                         {"serverAddress", protocol->serverAddress},
                         {"includeAllNetworks", protocol->includeAllNetworks},
                         {"excludeLocalNetworks", protocol->excludeLocalNetworks},
                         {"excludeAPNs", protocol->excludeAPNs},
                         {"disconnectOnSleep", protocol->disconnectOnSleep}};
  }
  return value;
}

// Missing fields become empty strings or false; an absent or null "protocol" leaves protocol
// unset.
SavedConfiguration SavedConfiguration::fromJSON(const JSON::Value& value) {
  const JSON::ObjectReader r(value, "configuration");
  SavedConfiguration c;
  c.id = text(r, "id");
  c.localizedDescription = text(r, "localizedDescription");
  c.enabled = r.optional<bool>("enabled").value_or(false);
  if (const auto it = value.find("protocol"); it != value.end() && !it->is_null()) {
    const JSON::ObjectReader p(*it, "configuration.protocol");
    Protocol protocol;
    protocol.providerBundleIdentifier = text(p, "providerBundleIdentifier");
    protocol.serverAddress = text(p, "serverAddress");
    protocol.includeAllNetworks = p.optional<bool>("includeAllNetworks").value_or(false);
    protocol.excludeLocalNetworks = p.optional<bool>("excludeLocalNetworks").value_or(false);
    protocol.excludeAPNs = p.optional<bool>("excludeAPNs").value_or(false);
    protocol.disconnectOnSleep = p.optional<bool>("disconnectOnSleep").value_or(false);
    c.protocol = protocol;
  }
  return c;
}

ConfigurationStore::ConfigurationStore(std::filesystem::path stateFolder)
    : folder_(std::move(stateFolder)), file_(folder_ / "configurations.json") {
  std::error_code error;
  // The parent chain is created with errors ignored; the folder itself gets mode 0700, and EEXIST
  // is tolerated in case it appeared meanwhile.
  if (!std::filesystem::exists(folder_, error)) {
    std::filesystem::create_directories(folder_.parent_path(), error);
    if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
      throw systemError("cannot create state folder " + folder_.string());
    }
  }
  removeTemporaryFiles(folder_);
  std::ifstream in(file_);
  // No file, or one that cannot be opened, means starting with no configurations.
  if (!in) return;
  std::stringstream content;
  content << in.rdbuf();
  try {
    const JSON::Value root = JSON::Decoder::parse(content.str());
    const auto list = root.at("configurations");
    if (!list.is_array()) throw JSONDecodingError("configurations is not an array");
    for (const auto& item : list) {
      auto configuration = SavedConfiguration::fromJSON(item);
      // An empty or repeated id makes the whole file unreadable, not just this entry.
      if (configuration.id.empty() || find(configuration.id)) {
        throw JSONDecodingError("configuration without a unique id");
      }
      // At the limit loading stops: the entry just checked and all later ones are dropped, the
      // later ones unchecked.
      if (configurations_.size() == kMaxConfigurations) break;
      configurations_.push_back(std::move(configuration));
    }
  } catch (const std::exception& e) {
    std::cerr << "tunnel-service: " << file_.string() << " is unreadable (" << e.what()
              << "); it is set aside and the service starts without configurations\n";
    // Drops entries accepted before the failure, so a bad file loads nothing.
    configurations_.clear();
    // A failed rename is ignored; the next save replaces the file anyway.
    std::filesystem::rename(file_, folder_ / "configurations.json.unreadable", error);
  }
}

// Linear search; the pointer stays valid only until save next replaces configurations_.
const SavedConfiguration* ConfigurationStore::find(const std::string& id) const {
  for (const auto& c : configurations_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// An empty id adds a new entry with a fresh id (the limit is checked only here); any other id must
// match an existing entry, which is replaced, or out_of_range is thrown. Returns the entry with
// its id filled in.
SavedConfiguration ConfigurationStore::save(SavedConfiguration configuration) {
  auto next = configurations_;
  if (configuration.id.empty()) {
    if (next.size() >= kMaxConfigurations) throw std::out_of_range("too many configurations");
    configuration.id = newIdentifier();
    next.push_back(configuration);
  } else {
    bool found = false;
    for (auto& c : next) {
      if (c.id == configuration.id) {
        c = configuration;
        found = true;
      }
    }
    if (!found) throw std::out_of_range("no configuration with this id");
  }
  write(next);
  // Reached only when write did not throw.
  configurations_ = std::move(next);
  return configuration;
}

void ConfigurationStore::write(const std::vector<SavedConfiguration>& configurations) const {
  JSON::Value list = JSON::Value::array();
  for (const auto& c : configurations) list.push_back(c.toJSON());
  const std::string content =
      JSON::Encoder::dump(JSON::Value{{"configurations", std::move(list)}}) + "\n";

  // Written beside the file and renamed over it, so a crash leaves the old or the new file.
  std::string temporary = (folder_ / "configurations.json.XXXXXX").string();
  const int fd = mkstemp(temporary.data());
  if (fd < 0) throw systemError("cannot write " + file_.string());
  std::size_t done = 0;
  bool ok = true;
  // Partial writes are continued and EINTR retried; a write of zero bytes counts as failure.
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // The message is built before close, while errno still holds the write or fsync failure.
  const auto error = ok ? std::runtime_error("") : systemError("cannot write " + file_.string());
  close(fd);
  if (!ok || rename(temporary.c_str(), file_.c_str()) != 0) {
    // Captures the rename's errno before unlink can change it.
    const auto renameError = ok ? systemError("cannot replace " + file_.string()) : error;
    unlink(temporary.c_str());
    throw renameError;
  }
  // Syncing the folder makes the rename itself durable; failures here are ignored because the file
  // is already in place.
  const int folder = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
}

}  // namespace vz::tunnel
