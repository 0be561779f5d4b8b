/*
 * Mirrors one saved configuration of the tunnel service in memory and moves it to and from the
 * service as JSON through the shared link. `describe` turns the public fields into the object that
 * `saveToPreferences` sends, and `assign` reads a service description back into those fields;
 * `loadFromPreferences` feeds it the reply. The id starts empty and changes only when a save
 * succeeds, so loading and starting a session both need a save first. An integer status found in a
 * reply is recorded on the link under the id.
 */
#include "app/system/linux/tunnel_service_manager.h"

#include <utility>

#include "app/system/linux/tunnel_service_session.h"

namespace vz {

namespace {

// Reads `key` from `object` as a `T`: a missing or null member yields `fallback`, while a member
// of the wrong type (a string where a bool is expected, for example) becomes a "malformedReply"
// error instead of the JSON library's own exception.
template <class T>
T field(const JSON::Value& object, const char* key, T fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    throw TunnelServiceError("malformedReply",
                             std::string("the tunnel service sent a bad \"") + key + "\"");
  }
}

}  // namespace

TunnelServiceManager::TunnelServiceManager(std::shared_ptr<TunnelServiceLink> link, std::string id)
    : link_(std::move(link)), id_(std::move(id)) {}

// Replaces every field, also those absent from `description`, which fall back to empty or false; a
// missing or non-object "protocol" clears the protocol configuration instead of keeping the old
// one.
void TunnelServiceManager::assign(const JSON::Value& description) {
  localizedDescription = field<std::string>(description, "localizedDescription", "");
  isEnabled = field<bool>(description, "enabled", false);
  const auto protocol = description.find("protocol");
  if (protocol == description.end() || !protocol->is_object()) {
    protocolConfiguration.reset();
  } else {
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = field<std::string>(*protocol, "providerBundleIdentifier", "");
    p.serverAddress = field<std::string>(*protocol, "serverAddress", "");
    p.includeAllNetworks = field<bool>(*protocol, "includeAllNetworks", false);
    p.excludeLocalNetworks = field<bool>(*protocol, "excludeLocalNetworks", false);
    p.excludeAPNs = field<bool>(*protocol, "excludeAPNs", false);
    p.disconnectOnSleep = field<bool>(*protocol, "disconnectOnSleep", false);
    protocolConfiguration = p;
  }
  // The link keys statuses by configuration id, so a manager without an id records nothing; a
  // status that is not an integer is ignored.
  if (const auto status = description.find("status");
      status != description.end() && status->is_number_integer() && !id_.empty()) {
    link_->noteStatus(id_, status->get<int>());
  }
}

// The id is included only once it is known, so the first save of a new configuration carries none.
JSON::Value TunnelServiceManager::describe() const {
  JSON::Value value = {{"localizedDescription", localizedDescription}, {"enabled", isEnabled}};
  if (!id_.empty()) value["id"] = id_;
  if (protocolConfiguration) {
    const auto& p = *protocolConfiguration;
    value["protocol"] = {{"providerBundleIdentifier", p.providerBundleIdentifier},
                         {"serverAddress", p.serverAddress},
                         {"includeAllNetworks", p.includeAllNetworks},
                         {"excludeLocalNetworks", p.excludeLocalNetworks},
                         {"excludeAPNs", p.excludeAPNs},
                         {"disconnectOnSleep", p.disconnectOnSleep}};
  }
  return value;
}

// A reply without a string id throws before `id_` changes, so a failed save leaves the manager's
// id as it was; errors from the call itself propagate unchanged.
Task<> TunnelServiceManager::saveToPreferences() {
  // Built member by member: g++ 12 cannot keep a braced list alive across a co_await.
  JSON::Value params = JSON::Value::object();
  params["configuration"] = describe();
  const JSON::Value reply = co_await link_->call(std::string("save"), std::move(params));
  const auto saved = reply.find("configuration");
  if (saved == reply.end() || !saved->is_object() || !saved->contains("id") ||
      !(*saved)["id"].is_string()) {
    throw TunnelServiceError("malformedReply", "the tunnel service did not name the configuration");
  }
  // A changed id makes the next `connection` call build a new session, since the cached one names
  // the old id.
  id_ = (*saved)["id"].get<std::string>();
  if (const auto status = saved->find("status");
      status != saved->end() && status->is_number_integer()) {
    link_->noteStatus(id_, status->get<int>());
  }
}

Task<> TunnelServiceManager::loadFromPreferences() {
  // Fails without contacting the service.
  if (id_.empty()) throw TunnelServiceError("notFound", "the configuration was never saved");
  JSON::Value params = JSON::Value::object();
  params["configuration"] = id_;
  const JSON::Value reply = co_await link_->call(std::string("load"), std::move(params));
  const auto description = reply.find("configuration");
  if (description == reply.end() || !description->is_object()) {
    throw TunnelServiceError("malformedReply", "the tunnel service sent no configuration");
  }
  // Only the fields are refreshed; the id stays the one that was requested.
  assign(*description);
}

// Reuses the cached session while it names the current id. After the first save changes the id
// from empty to the service's choice, the next call replaces the session made for the empty id,
// which would throw "notFound" on start.
std::shared_ptr<VPNSession> TunnelServiceManager::connection() {
  if (!session_ || session_->configuration() != id_) {
    session_ = std::make_shared<TunnelServiceSession>(link_, id_);
  }
  return session_;
}

}  // namespace vz
