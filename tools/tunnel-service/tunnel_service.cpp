/*
 * Answers the service's requests, one `dispatch` each, and pushes status events to subscribed
 * clients. `handle` turns a `ProtocolError` into an error line with its own code, and any other
 * exception into `kInvalidArgument`. Only one configuration is active at a time
 * (`activeConfiguration_`): it shows the provider's status, other enabled ones show
 * `disconnected`, disabled ones `invalid`. Most methods reply at once; "providerStatus" and
 * "message" reply later from the provider's callbacks through `send_`. The provider's status
 * callback and saves trigger status events.
 */
#include "tools/tunnel-service/tunnel_service.h"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace vz::tunnel {

namespace {

// The enum's numbers are the wire values.
int wireValue(TunnelStatus status) { return static_cast<int>(status); }

// Ties the error to the request's id, so the client can match it.
ProtocolError failure(const ServiceRequest& request, const char* code, const std::string& text) {
  return ProtocolError(code, text, request.id);
}

}  // namespace

TunnelService::TunnelService(Executor& executor, ConfigurationStore& store,
                             std::unique_ptr<DataPlane> plane, SimulatedDataPlane* simulated,
                             std::string dataPlaneName, ControlTransport::Options control,
                             Send send)
    : store_(store),
      dataPlaneName_(std::move(dataPlaneName)),
      simulated_(simulated),
      send_(std::move(send)),
      provider_(executor, std::move(plane), simulated, std::move(control),
                [this](TunnelStatus) { pushStatus(activeConfiguration_); }) {
  // Runs once, when the service is built.
  provider_.cleanUpLeftovers();
}

void TunnelService::handle(ClientId client, const ServiceRequest& request) {
  try {
    dispatch(client, request);
  } catch (const ProtocolError& error) {
    send_(client, encodeError(request.id, error.code(), error.what()));
  } catch (const std::exception& error) {
    // Nothing a request carries may end the service; this is a fault of ours, reported.
    std::cerr << "tunnel-service: " << request.method << " failed: " << error.what() << "\n";
    // An unexpected exception is logged and still answered, so no request goes without a reply.
    send_(client, encodeError(request.id, ErrorCode::kInvalidArgument, error.what()));
  }
}

// Events are no longer sent to a closed client.
void TunnelService::clientClosed(ClientId client) { subscribers_.erase(client); }

void TunnelService::reply(ClientId client, std::uint64_t id, JSON::Value result) {
  send_(client, encodeReply(id, result));
}

TunnelStatus TunnelService::statusOf(const SavedConfiguration& configuration) const {
  // A disabled configuration shows `invalid` even when it is the active one and its tunnel still
  // runs.
  if (!configuration.enabled) return TunnelStatus::invalid;
  if (configuration.id == activeConfiguration_) return provider_.status();
  return TunnelStatus::disconnected;
}

JSON::Value TunnelService::describe(const SavedConfiguration& configuration) const {
  JSON::Value value = configuration.toJSON();
  value["status"] = wireValue(statusOf(configuration));
  return value;
}

void TunnelService::pushStatus(const std::string& id) {
  const SavedConfiguration* configuration = store_.find(id);
  // Nothing is sent for an unknown id, such as an empty `activeConfiguration_`, or when nobody
  // subscribes; the line is encoded once for all subscribers.
  if (!configuration || subscribers_.empty()) return;
  const std::string line = encodeEvent(
      "status", {{"configuration", id}, {"status", wireValue(statusOf(*configuration))}});
  for (ClientId subscriber : subscribers_) send_(subscriber, line);
}

const SavedConfiguration& TunnelService::configurationNamed(const ServiceRequest& request) const {
  const SavedConfiguration* configuration = store_.find(request.string("configuration"));
  if (!configuration) throw failure(request, ErrorCode::kNotFound, "no such configuration");
  return *configuration;
}

void TunnelService::dispatch(ClientId client, const ServiceRequest& request) {
  const std::string& method = request.method;
  const std::uint64_t id = request.id;

  if (method == "providerStatus") {
    // Refused when the worker queue is full, because the availability check adds a worker job; the
    // reply comes from `done`.
    if (provider_.overloaded()) throw failure(request, ErrorCode::kBusy, "the data plane is busy");
    auto done = [this, client, id](bool available, std::string reason) {
      JSON::Value result = {
          {"installed", true}, {"ready", available}, {"dataPlane", dataPlaneName_}};
      if (!available) result["reason"] = reason;
      reply(client, id, std::move(result));
    };
    provider_.queryAvailability(std::move(done));
  } else if (method == "serviceStatus") {
    JSON::Value result = {{"dataPlane", dataPlaneName_},
                          {"status", wireValue(provider_.status())},
                          {"blocked", provider_.blocked() || provider_.keepsEarlierKillSwitch()},
                          {"configurations", store_.all().size()}};
    if (!activeConfiguration_.empty()) result["configuration"] = activeConfiguration_;
    if (!provider_.lastError().empty()) result["lastError"] = provider_.lastError();
    if (simulated_) result["fault"] = std::string(faultName(simulated_->fault()));
    reply(client, id, std::move(result));
  } else if (method == "loadAll") {
    JSON::Value list = JSON::Value::array();
    for (const auto& configuration : store_.all()) list.push_back(describe(configuration));
    reply(client, id, {{"configurations", std::move(list)}});
  } else if (method == "load") {
    reply(client, id, {{"configuration", describe(configurationNamed(request))}});
  } else if (method == "save") {
    SavedConfiguration configuration;
    try {
      // Decoding errors become `kInvalidArgument`; in the store, `out_of_range` becomes
      // `kNotFound` and any other failure `kStorageFailed`.
      configuration = SavedConfiguration::fromJSON(request.objectMember("configuration"));
    } catch (const JSONDecodingError& error) {
      throw failure(request, ErrorCode::kInvalidArgument, error.what());
    }
    SavedConfiguration saved;
    try {
      saved = store_.save(std::move(configuration));
    } catch (const std::out_of_range& error) {
      throw failure(request, ErrorCode::kNotFound, error.what());
    } catch (const std::exception& error) {
      throw failure(request, ErrorCode::kStorageFailed, error.what());
    }
    // Subscribers see the effect of the save, for example `invalid` after disabling a
    // configuration.
    pushStatus(saved.id);
    reply(client, id, {{"configuration", describe(saved)}});
  } else if (method == "status") {
    reply(client, id, {{"status", wireValue(statusOf(configurationNamed(request)))}});
  } else if (method == "subscribe") {
    // Added before the snapshot, and as a set member, so a repeated subscribe gets no duplicate
    // events.
    subscribers_.insert(client);
    JSON::Value statuses = JSON::Value::object();
    for (const auto& configuration : store_.all()) {
      statuses[configuration.id] = wireValue(statusOf(configuration));
    }
    reply(client, id, {{"statuses", std::move(statuses)}});
  } else if (method == "start") {
    const SavedConfiguration& configuration = configurationNamed(request);
    if (!configuration.enabled) {
      throw failure(request, ErrorCode::kConfigurationDisabled, "the configuration is disabled");
    }
    if (provider_.status() != TunnelStatus::disconnected) {
      throw failure(request, ErrorCode::kTunnelActive, "the tunnel is not down");
    }
    std::optional<Bytes> payload;
    // Every option must be a Base64 string, but only "payload" is kept; the others are checked and
    // then ignored.
    if (const JSON::Value* options = request.optionalObject("options")) {
      for (const auto& [name, value] : options->items()) {
        if (!value.is_string()) {
          throw failure(request, ErrorCode::kInvalidArgument, "options must be Base64 strings");
        }
        auto bytes = JSON::decodeBase64(value.get_ref<const std::string&>());
        if (!bytes) {
          throw failure(request, ErrorCode::kInvalidArgument, "options must be Base64 strings");
        }
        if (name == "payload") payload = std::move(bytes);
      }
    }
    // The old tunnel's subscribers hear that it is down before the new one's status.
    const std::string previous = std::exchange(activeConfiguration_, configuration.id);
    // The provider's move to `connecting` then reports the new configuration through the status
    // callback.
    if (!previous.empty() && previous != activeConfiguration_) pushStatus(previous);
    provider_.start(std::move(payload));
    // Answered as soon as the start is accepted; a refused payload shows later as `disconnected`
    // and `lastError`.
    reply(client, id);
  } else if (method == "stop") {
    const SavedConfiguration& configuration = configurationNamed(request);
    // With no tunnel up, any stop also ends a kill switch kept from before a restart: the
    // service does not know which configuration's tunnel that was.
    if (configuration.id == activeConfiguration_ || !provider_.isActive()) provider_.stop();
    reply(client, id);
  } else if (method == "message") {
    const SavedConfiguration& configuration = configurationNamed(request);
    // Messages only reach the active configuration's running tunnel.
    if (configuration.id != activeConfiguration_ || !provider_.isActive()) {
      throw failure(request, ErrorCode::kNotActive, "the tunnel is not active");
    }
    const Bytes data = request.bytes("data");
    auto answer = [this, client, id](std::optional<Bytes> replyData) {
      // With no answer from the provider the result is an empty object; otherwise it holds the
      // answer in Base64.
      JSON::Value result = JSON::Value::object();
      if (replyData) result["reply"] = JSON::encodeBase64(*replyData);
      reply(client, id, std::move(result));
    };
    provider_.handleMessage(data, std::move(answer));
  } else if (method == "setFault") {
    if (!simulated_) {
      throw failure(request, ErrorCode::kUnsupported, "only the simulated data plane has faults");
    }
    const auto fault = faultNamed(request.string("fault", 32));
    if (!fault) throw failure(request, ErrorCode::kInvalidArgument, "unknown fault");
    // An absent or null delay means 0; otherwise it must be an unsigned number of at most
    // 3,600,000 ms, so -5 or 4,000,000 are refused.
    std::chrono::milliseconds delay{0};
    if (const auto it = request.object.find("delayMilliseconds");
        it != request.object.end() && !it->is_null()) {
      if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 3'600'000) {
        throw failure(request, ErrorCode::kInvalidArgument,
                      "\"delayMilliseconds\" must be 0 ... 3600000");
      }
      delay = std::chrono::milliseconds(it->get<std::uint64_t>());
    }
    simulated_->setFault(*fault, delay);
    reply(client, id);
  } else {
    throw failure(request, ErrorCode::kUnknownMethod, "unknown method");
  }
}

}  // namespace vz::tunnel
