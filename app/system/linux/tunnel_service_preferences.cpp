/*
 * Builds the one link to the tunnel service and hands it to every manager it creates, so all
 * managers and their sessions share one connection and one status map.
 */
#include "app/system/linux/tunnel_service_preferences.h"

#include <utility>

#include "app/system/linux/tunnel_service_manager.h"

namespace vz {

TunnelServicePreferences::TunnelServicePreferences(Executor& executor, std::string socketPath)
    : link_(TunnelServiceLink::make(executor, std::move(socketPath))) {}

Task<std::vector<std::shared_ptr<VPNManager>>> TunnelServicePreferences::loadAllFromPreferences() {
  const JSON::Value reply = co_await link_->call(std::string("loadAll"), JSON::Value::object());
  std::vector<std::shared_ptr<VPNManager>> managers;
  const auto list = reply.find("configurations");
  if (list == reply.end() || !list->is_array()) {
    throw TunnelServiceError("malformedReply", "the tunnel service listed no configurations");
  }
  // Any entry that is not an object with a string id rejects the whole list instead of being
  // skipped; an empty array yields an empty vector.
  for (const auto& description : *list) {
    if (!description.is_object() || !description.contains("id") || !description["id"].is_string()) {
      throw TunnelServiceError("malformedReply", "the tunnel service listed a nameless entry");
    }
    auto manager =
        std::make_shared<TunnelServiceManager>(link_, description["id"].get<std::string>());
    manager->assign(description);
    managers.push_back(std::move(manager));
  }
  co_return managers;
}

std::shared_ptr<VPNManager> TunnelServicePreferences::makeManager() {
  // No id yet: the first save names it.
  return std::make_shared<TunnelServiceManager>(link_, std::string());
}

}  // namespace vz
