/*
 * Plays a scripted tunnel for tests. Sessions answer status reads from a script chosen by the last
 * start or stop request, managers add themselves to their service's saved list on their first
 * save, and the service returns that list on load. Start and stop requests reset the read count,
 * so each script replays from its first entry. The error fields make the matching call throw.
 */
#include "tests/support/fake_vpn_service.h"

#include <algorithm>
#include <utility>

#include "core/json.h"

namespace vz {

VPNStatus FakeVPNSession::status() const {
  // The last request picks the script: a start picks afterStart, a stop picks afterStop, and
  // setStatus (idle) picks none.
  const std::vector<VPNStatus>* script = phase_ == Phase::started   ? &afterStart
                                         : phase_ == Phase::stopped ? &afterStop
                                                                    : nullptr;
  if (script == nullptr || script->empty()) return current_;
  if (executor_ != nullptr) readTimes.push_back(executor_->uptime());
  // The index is clamped to the last entry. With afterStart {connecting, connected}, reads return
  // connecting, connected, connected, and so on, while reads_ keeps counting past the end.
  return (*script)[std::min(reads_++, script->size() - 1)];
}

void FakeVPNSession::setStatus(VPNStatus status) {
  current_ = status;
  phase_ = Phase::idle;
  readTimes.clear();
  reads_ = 0;
}

Task<> FakeVPNSession::startTunnel(std::map<std::string, Bytes> options) {
  // The options are recorded before the error check, so a failed start still shows up in
  // startRequests.
  startRequests.push_back(std::move(options));
  if (startError) std::rethrow_exception(startError);
  phase_ = Phase::started;
  readTimes.clear();
  reads_ = 0;
  co_return;
}

void FakeVPNSession::stopVPNTunnel() {
  ++stopRequests;
  phase_ = Phase::stopped;
  readTimes.clear();
  reads_ = 0;
}

void FakeVPNSession::sendProviderMessage(Bytes message, Handler responseHandler) {
  // The throw comes before decoding, so the message is not recorded and the handler is never
  // called.
  if (sendError) std::rethrow_exception(sendError);
  messages.push_back(JSON::makeDecoder().decode<ProviderMessage>(message));
  if (responder) {
    responder(messages.back(), std::move(responseHandler));
  } else {
    const std::string empty = "{}";
    responseHandler(Bytes(empty.begin(), empty.end()));
  }
}

Task<> FakeVPNManager::saveToPreferences() {
  ++saves;
  if (service_->saveError) std::rethrow_exception(service_->saveError);
  // A manager already in the list is not added again, so repeated saves keep one entry.
  for (const auto& saved : service_->saved) {
    if (saved.get() == this) co_return;
  }
  // The service hands out the saved object itself on later loads.
  service_->saved.push_back(shared_from_this());
}

Task<> FakeVPNManager::loadFromPreferences() {
  ++loads;
  if (service_->loadError) std::rethrow_exception(service_->loadError);
  co_return;
}

std::shared_ptr<FakeVPNManager> FakeVPNService::addSaved(const std::string& bundleIdentifier) {
  auto manager =
      std::make_shared<FakeVPNManager>(this, std::make_shared<FakeVPNSession>(executor_));
  TunnelProviderProtocol protocol;
  protocol.providerBundleIdentifier = bundleIdentifier;
  manager->protocolConfiguration = protocol;
  saved.push_back(manager);
  return manager;
}

Task<std::vector<std::shared_ptr<VPNManager>>> FakeVPNService::loadAllFromPreferences() {
  ++loadAllCalls;
  if (loadAllError) std::rethrow_exception(loadAllError);
  co_return std::vector<std::shared_ptr<VPNManager>>(saved.begin(), saved.end());
}

std::shared_ptr<VPNManager> FakeVPNService::makeManager() {
  return std::make_shared<FakeVPNManager>(
      this, withoutSession ? nullptr : std::make_shared<FakeVPNSession>(executor_));
}

}  // namespace vz
