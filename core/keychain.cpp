#include "core/keychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client_error.h"

namespace vz {
namespace {

// Items are created with the schema name as their "xdg:schema" attribute, but searches match
// only service, account and group: GNOME Keyring cannot match "xdg:schema" against the items
// of a keyring that has stayed locked since it was loaded, so a search that includes it finds
// nothing there, and a locked item would read as missing. The service attribute (the
// application's identifier) keeps other applications' items apart.
const SecretSchema& schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "zez.uviduvureda.zivud.SecretItem";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {"group", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return kSchema;
}

constexpr const char* kContentType = "application/octet-stream";

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GHashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// The message names the step and the service's own words (D-Bus error names, object paths);
// it never carries item data.
[[noreturn]] void fail(const char* step, GError* error = nullptr) {
  std::unique_ptr<GError, GErrorFree> owned(error);
  std::fprintf(stderr, "Keychain: %s%s%s\n", step, owned ? ": " : "", owned ? owned->message : "");
  throw ClientError(ClientError::keychainFailure);
}

// libsecret refuses attribute values that are not UTF-8 with a warning and a null result but
// no error, which would read as a missing item; an embedded NUL would silently name another
// item. Both are refused up front.
void requireAttributeText(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    fail("attribute is not UTF-8 text");
  }
}

ServicePtr openService() {
  GError* error = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) fail("Secret Service unavailable", error);
  return service;
}

AttributesPtr makeAttributes(const std::map<std::string, std::string>& query) {
  AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  for (const auto& [name, value] : query) {
    requireAttributeText(value);
    g_hash_table_insert(table.get(), g_strdup(name.c_str()), g_strdup(value.c_str()));
  }
  return table;
}

// Every matching item, locked ones included. The search itself never unlocks or prompts;
// libsecret's one-shot lookup would ask to unlock a locked match (a prompt on a desktop, and
// with no prompter an empty result that reads exactly like a missing item). A locked match
// therefore fails the operation here: neither read nor write nor delete may act as if the item
// were absent.
std::vector<ItemPtr> unlockedMatches(SecretService* service, GHashTable* attributes) {
  GError* error = nullptr;
  GList* found = secret_service_search_sync(service, &schema(), attributes, SECRET_SEARCH_ALL,
                                            nullptr, &error);
  if (error) fail("search failed", error);
  std::vector<ItemPtr> items;
  bool locked = false;
  for (GList* node = found; node; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    locked = locked || secret_item_get_locked(item);
    items.emplace_back(item);  // takes the list's reference
  }
  g_list_free(found);
  if (locked) fail("a matching item is in a locked collection");
  return items;
}

// Writers in several processes can each find no item and create one. The service may already
// fold such creates into one item (they replace on equal attributes); where it does not, every
// writer keeps the same item, the one with the lowest object path, and removes the others, so
// exactly one item remains however the writers interleave: nobody removes the lowest item.
void removeDuplicates(SecretService* service, GHashTable* attributes) {
  const std::vector<ItemPtr> items = unlockedMatches(service, attributes);
  if (items.size() < 2) return;
  auto pathOf = [](const ItemPtr& item) {
    return std::string_view(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get())));
  };
  const auto keep = std::min_element(items.begin(), items.end(), [&](const auto& a, const auto& b) {
    return pathOf(a) < pathOf(b);
  });
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it == keep) continue;
    GError* error = nullptr;
    if (secret_item_delete_sync(it->get(), nullptr, &error)) continue;
    // Another writer may have removed it first.
    const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
    if (!gone) fail("removing a duplicate item failed", error);
    g_error_free(error);
  }
}

}  // namespace

Keychain::Keychain(std::string service, std::optional<std::string> group)
    : service(std::move(service)), group(std::move(group)) {}

bool Keychain::sendsGroup(const std::optional<std::string>& group) {
  return group && !group->empty() && group->find("$(") == std::string::npos;
}

std::map<std::string, std::string> Keychain::baseQuery(const std::string& account) const {
  std::map<std::string, std::string> query{{"service", service}, {"account", account}};
  if (sendsGroup(group)) query.emplace("group", *group);
  return query;
}

std::optional<Bytes> Keychain::read(const std::string& account) const {
  const AttributesPtr attributes = makeAttributes(baseQuery(account));
  const ServicePtr secrets = openService();
  const std::vector<ItemPtr> items = unlockedMatches(secrets.get(), attributes.get());
  if (items.empty()) return std::nullopt;

  SecretItem* item = items.front().get();
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &error))
    fail("loading the secret failed", error);
  // The collection may have been locked since the search; the service then leaves the secret
  // out instead of failing.
  const ValuePtr value(secret_item_get_secret(item));
  if (!value) fail("the item was locked while reading");
  gsize length = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
  return Bytes(bytes, bytes + length);
}

void Keychain::write(const Bytes& data, const std::string& account) {
  const AttributesPtr attributes = makeAttributes(baseQuery(account));
  const std::string label = "VudedareZOR: " + account;
  const ServicePtr secrets = openService();
  const std::vector<ItemPtr> items = unlockedMatches(secrets.get(), attributes.get());

  static const char kEmpty[] = "";
  const ValuePtr value(
      secret_value_new(data.empty() ? kEmpty : reinterpret_cast<const gchar*>(data.data()),
                       static_cast<gssize>(data.size()), kContentType));

  GError* error = nullptr;
  if (!items.empty()) {
    // Like an update query, the write replaces the data of every item the query matches.
    for (const ItemPtr& item : items) {
      if (!secret_item_set_secret_sync(item.get(), value.get(), nullptr, &error)) {
        fail("replacing the secret failed", error);
      }
    }
    return;
  }

  // Items are created only in the default collection (the login keyring). A missing or locked
  // default collection is a failure: creating or unlocking a keyring would prompt the user.
  const CollectionPtr collection(secret_collection_for_alias_sync(
      secrets.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error) fail("opening the default collection failed", error);
  if (!collection) fail("there is no default collection");
  if (secret_collection_get_locked(collection.get())) fail("the default collection is locked");
  const ItemPtr created(secret_item_create_sync(collection.get(), &schema(), attributes.get(),
                                                label.c_str(), value.get(),
                                                SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
  if (!created) fail("creating the item failed", error);
  removeDuplicates(secrets.get(), attributes.get());
}

void Keychain::remove(const std::string& account) {
  const AttributesPtr attributes = makeAttributes(baseQuery(account));
  const ServicePtr secrets = openService();
  for (const ItemPtr& item : unlockedMatches(secrets.get(), attributes.get())) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(item.get(), nullptr, &error)) fail("deleting failed", error);
  }
}

}  // namespace vz
