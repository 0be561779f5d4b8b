/*
 * Serves the simulated service's HTTP API. handleAPI holds the shared State's mutex for the whole
 * request, settles the state, matches the method and path against a route table, turns the bearer
 * token into a Caller, and calls a handler. The handler reads or changes State and either returns
 * a Reply or throws a Problem carrying an HTTP status and an error code. Most POST and DELETE
 * calls go through idempotent, which stores the first successful reply for each account and key.
 * Connect, switch and delete calls create an Operation and answer 202 with it; deviceJson,
 * connectionJson and operationJson build the JSON shapes that are sent back.
 */
#include "tools/service-sim/api.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <regex>
#include <vector>

#include "tools/service-sim/crypto.h"
#include "tools/service-sim/service.h"

namespace vz::sim {
namespace {

using Params = std::vector<std::string>;

// The caller of an authenticated request.
struct Caller {
  // Refers to the account found through the token's session; sessionId lets getSessions mark which
  // session is the current one.
  Account& account;
  std::string sessionId;
};

// Matches `path` against `pattern`, where "{}" stands for one non-empty segment; returns the
// segments that the placeholders took.
std::optional<Params> matchPath(const std::string& pattern, const std::string& path) {
  // Literal pattern characters must match the path one for one, while each "{}" takes everything
  // up to the next '/' or the end. For example, "/api/v1/operations/{}" against
  // "/api/v1/operations/abc" yields ["abc"].
  Params params;
  size_t p = 0, s = 0;
  while (p < pattern.size()) {
    if (pattern.compare(p, 2, "{}") == 0) {
      // find returns npos when no '/' follows, and min clamps that to the path length, so the last
      // segment runs to the end.
      const size_t end = std::min(path.find('/', s), path.size());
      // An empty segment fails here, so "/api/v1/operations/" matches no placeholder route.
      if (end == s) return std::nullopt;
      params.push_back(path.substr(s, end - s));
      s = end;
      p += 2;
    } else {
      if (s >= path.size() || path[s] != pattern[p]) return std::nullopt;
      ++s;
      ++p;
    }
  }
  // Leftover path fails the match. "/api/v1/me/access" does not match "/api/v1/me", and
  // "/connections/x/renew" does not match "/connections/{}".
  if (s != path.size()) return std::nullopt;
  return params;
}

// Checks run in a fixed order, and the first failure decides the code: no Bearer prefix, unknown
// token, expired token, then a missing session, missing account or inactive session.
Caller authenticate(State& state, const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  if (header.rfind("Bearer ", 0) != 0) {
    throw Problem(401, "UNAUTHORIZED", "A bearer token is required.");
  }
  // The 7 characters skipped are "Bearer ", which the prefix check above already confirmed.
  auto token = state.accessTokens.find(header.substr(7));
  if (token == state.accessTokens.end()) {
    throw Problem(401, "INVALID_TOKEN", "The access token is not known.");
  }
  // A token whose expiry equals the current time counts as expired.
  if (token->second.expiresAt <= state.now()) {
    throw Problem(401, "TOKEN_EXPIRED", "The access token has expired.");
  }
  auto session = std::find_if(state.sessions.begin(), state.sessions.end(),
                              [&](auto& s) { return s.id == token->second.sessionId; });
  Account* account =
      session == state.sessions.end() ? nullptr : state.accountById(session->accountId);
  // When the session is not found, account is null, so the short-circuit keeps the end iterator
  // from being dereferenced.
  if (account == nullptr || !session->active) {
    throw Problem(401, "SESSION_ENDED", "The sign-in session has ended.");
  }
  return {*account, session->id};
}

// The JSON object body of a request, which must be sent as application/json.
json objectBody(const httplib::Request& req) {
  // This is a prefix test, so "application/json; charset=utf-8" is accepted.
  if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
    throw Problem(415, "UNSUPPORTED_MEDIA_TYPE", "The body must be application/json.");
  }
  // Parsing without exceptions returns a discarded value on malformed text. Arrays and scalars are
  // rejected on the next line as well.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    throw Problem(400, "INVALID_REQUEST", "The body is not a JSON object.");
  }
  return body;
}

std::string stringField(const json& body, const char* name) {
  auto it = body.find(name);
  // A missing field, a non-string value and an empty string all give the same error.
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
    throw Problem(400, "INVALID_REQUEST", std::string("\"") + name + "\" must be a string.");
  }
  return it->get<std::string>();
}

void requireNoBody(const httplib::Request& req) {
  if (!req.body.empty()) throw Problem(400, "INVALID_REQUEST", "This request takes no body.");
}

Connection& ownConnection(State& state, const Caller& caller, const std::string& id) {
  auto it = state.connections.find(id);
  // Another account's connection is reported exactly like an unknown id.
  if (it == state.connections.end() || it->second.accountId != caller.account.id) {
    throw Problem(404, "CONNECTION_NOT_FOUND", "No such connection.");
  }
  return it->second;
}

// The checks that every new or moved connection passes, in the order the service makes them.
void checkConnectable(State& state, const Caller& caller, const Device& device,
                      const std::string& locationId) {
  // Each failed check throws at once, so a revoked device is reported before any problem with the
  // account or the location.
  if (device.status != "ACTIVE") throw Problem(403, "DEVICE_REVOKED", "The device is revoked.");
  // An access object without "allowed" counts as not allowed.
  if (!caller.account.access.value("allowed", false)) {
    throw Problem(403, "ACCESS_DENIED", "The account may not use the VPN now.");
  }
  const Location* location = state.location(locationId);
  if (location == nullptr) throw Problem(404, "LOCATION_NOT_FOUND", "No such location.");
  if (!location->allowed) {
    throw Problem(403, "LOCATION_NOT_ALLOWED", "The location is not in the plan.");
  }
  if (!location->available) {
    throw Problem(409, "LOCATION_UNAVAILABLE", "The location takes no connections now.");
  }
}

Device& ownDevice(State& state, const Caller& caller, const std::string& id) {
  Device* device = state.device(id);
  // As with connections, a device owned by another account looks the same as one that does not
  // exist.
  if (device == nullptr || device->accountId != caller.account.id) {
    throw Problem(404, "DEVICE_NOT_FOUND", "No such device.");
  }
  return *device;
}

Reply getIdentity(State& state) {
  json record = {{"issuer", identityIssuer()},
                 {"discoveryUrl", identityIssuer() + "/.well-known/openid-configuration"},
                 {"desktopClientId", kClientID},
                 {"accountUrl", identityIssuer() + "/account/"},
                 {"scope", "openid profile email"}};
  // The fault patch is applied as a JSON merge patch, so it can override fields and a null member
  // removes one.
  if (!state.faults.identityPatch.is_null()) record.merge_patch(state.faults.identityPatch);
  return Reply::json(200, record);
}

Reply getMe(const Caller& caller) {
  const Account& a = caller.account;
  json body = {{"id", a.id},
               {"email", a.email},
               {"emailVerified", a.emailVerified},
               {"accountStatus", a.accountStatus}};
  // displayName is left out of the body, rather than sent empty, when the account has none.
  if (!a.displayName.empty()) body["displayName"] = a.displayName;
  return Reply::json(200, body);
}

Reply getLocations(State& state) {
  // Every location is listed, including ones that are not allowed or not available, so clients can
  // show them as such.
  json list = json::array();
  for (const Location& l : state.locations) {
    json entry = {
        {"id", l.id}, {"name", l.name}, {"allowed", l.allowed}, {"available", l.available}};
    if (!l.region.empty()) entry["region"] = l.region;
    list.push_back(entry);
  }
  return Reply::json(200, list);
}

// Reads a non-negative decimal query value, or `fallback` when it is absent.
int queryNumber(const httplib::Request& req, const char* name, int fallback, int max) {
  if (!req.has_param(name)) return fallback;
  const std::string text = req.get_param_value(name);
  // The nine-digit cap keeps stoi within int range. Signs, spaces and an empty value fail the
  // digit test, and values above max are refused. For example, limit=150 gives 400.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) > max) {
    throw Problem(400, "INVALID_REQUEST", std::string("Bad \"") + name + "\".");
  }
  return std::stoi(text);
}

Reply getDevices(State& state, const Caller& caller, const httplib::Request& req) {
  // Because queryNumber admits at most nine digits, offset + limit below stays within int even at
  // the largest offset.
  const int offset = queryNumber(req, "offset", 0, 1'000'000'000);
  const int limit = queryNumber(req, "limit", 100, 100);
  json page = json::array();
  int index = 0;
  // offset and limit count only the caller's devices, in stored order, and revoked devices count
  // too. For example, offset=2 and limit=3 returns the caller's third to fifth devices.
  for (const Device& d : state.devices) {
    if (d.accountId != caller.account.id) continue;
    if (index >= offset && index < offset + limit) page.push_back(deviceJson(d));
    ++index;
  }
  return Reply::json(200, page);
}

// The platforms the service knows; a client version names one of them in lower case.
constexpr const char* kPlatforms[] = {"MACOS", "LINUX", "WINDOWS", "IOS", "ANDROID"};

bool knownPlatform(const std::string& name) {
  return std::any_of(std::begin(kPlatforms), std::end(kPlatforms),
                     [&](const char* p) { return name == p; });
}

// "<platform>/<semver>": a known platform in lower case, then MAJOR.MINOR.PATCH without
// leading zeros, with an optional pre-release and build part.
bool validClientVersion(const std::string& text) {
  // The pattern is built once. regex_match must cover the whole text, so "macos/01.2.3" (leading
  // zero) and "MACOS/1.2.3" (upper case) both fail.
  static const std::regex semver(
      R"(([a-z]+)/(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
      R"((-((0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?)"
      R"((\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?)");
  std::smatch match;
  if (!std::regex_match(text, match, semver)) return false;
  std::string platform = match[1];
  // The lower-case platform from group 1 is upper-cased to compare with kPlatforms, so
  // "linux/2.0.0-rc.1+b.7" is accepted.
  for (char& c : platform) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return knownPlatform(platform);
}

Reply postDevice(State& state, const Caller& caller, const httplib::Request& req) {
  const json body = objectBody(req);
  Device d;
  // name is read by hand instead of with stringField so that an empty name gets
  // INVALID_DEVICE_NAME rather than INVALID_REQUEST.
  auto name = body.find("name");
  if (name == body.end() || !name->is_string()) {
    throw Problem(400, "INVALID_REQUEST", "\"name\" must be a string.");
  }
  d.name = name->get<std::string>();
  d.platform = stringField(body, "platform");
  d.publicKey = stringField(body, "publicKey");
  d.clientVersion = stringField(body, "clientVersion");
  // The length limit counts graphemes rather than bytes, so a name with multi-byte characters may
  // still fit within 100.
  if (d.name.empty() || !isUtf8(d.name) || graphemeCount(d.name) > 100) {
    throw Problem(400, "INVALID_DEVICE_NAME",
                  "The name must be UTF-8 of 1 to 100 user-perceived characters.");
  }
  if (!knownPlatform(d.platform)) {
    throw Problem(400, "INVALID_PLATFORM", "The platform is not one the service knows.");
  }
  if (!validClientVersion(d.clientVersion)) {
    throw Problem(400, "INVALID_CLIENT_VERSION", "The client version must be <platform>/<semver>.");
  }
  const auto key = decodeBase64(d.publicKey);
  // The key is checked on its decoded bytes: it must decode and be exactly 32 bytes, and the
  // all-zero value is refused.
  if (!key || key->size() != 32 || *key == std::string(32, '\0')) {
    throw Problem(400, "INVALID_PUBLIC_KEY",
                  "The public key must be 32 bytes in Base64, not all zero.");
  }
  // Uniqueness is checked on decoded bytes across all accounts and all device statuses, so two
  // Base64 spellings of the same key collide.
  if (std::any_of(state.devices.begin(), state.devices.end(),
                  [&](const Device& x) { return decodeBase64(x.publicKey) == key; })) {
    throw Problem(409, "PUBLIC_KEY_IN_USE", "The public key belongs to another device.");
  }
  // Only ACTIVE devices count toward the limit, and the limit falls back to 5 when access does not
  // set it.
  const int registered =
      static_cast<int>(std::count_if(state.devices.begin(), state.devices.end(), [&](auto& x) {
        return x.accountId == caller.account.id && x.status == "ACTIVE";
      }));
  if (registered >= caller.account.access.value("maxRegisteredDevices", 5)) {
    throw Problem(409, "DEVICE_LIMIT_REACHED", "The account has its most devices.");
  }
  d.id = newUUID();
  d.accountId = caller.account.id;
  state.devices.push_back(d);
  return Reply::json(201, deviceJson(d));
}

Reply postConnection(State& state, const Caller& caller, const httplib::Request& req) {
  const json body = objectBody(req);
  // The device's ownership is checked before locationId is read, so an unknown device is reported
  // even when locationId is missing.
  Device& device = ownDevice(state, caller, stringField(body, "deviceId"));
  const std::string locationId = stringField(body, "locationId");
  checkConnectable(state, caller, device, locationId);
  // A device holds one connection at a time, so a connection the client lost track of shows
  // at its next connect.
  if (std::any_of(state.connections.begin(), state.connections.end(), [&](auto& entry) {
        const Connection& c = entry.second;
        return c.deviceId == device.id && (c.status == "PENDING" || c.status == "READY");
      })) {
    throw Problem(409, "DEVICE_ALREADY_CONNECTED", "The device has a live connection.");
  }
  // The concurrency limit falls back to 1 when access does not set it. This check follows the
  // per-device one, so reconnecting a device that is already live reports
  // DEVICE_ALREADY_CONNECTED.
  if (state.liveConnections(caller.account.id) >=
      caller.account.access.value("maxConcurrentDeviceConnections", 1)) {
    throw Problem(409, "CONNECTION_LIMIT_REACHED", "The account has its most connections.");
  }
  Connection c;
  c.id = newUUID();
  c.accountId = caller.account.id;
  c.deviceId = device.id;
  c.locationId = locationId;
  c.status = "PENDING";
  // The lease starts at the current time; in this file only renew sets it later.
  c.leaseExpiresAt = state.now();
  // The connection is stored as PENDING and the client gets the connect operation to poll rather
  // than the connection itself.
  state.connections[c.id] = c;
  return Reply::json(202, operationJson(state.newOperation(caller.account.id, "connect", c.id)));
}

Reply switchLocation(State& state, const Caller& caller, const httplib::Request& req,
                     const std::string& id) {
  // The body is parsed before the ownership lookup, so a wrong content type gives 415 even for an
  // unknown id.
  const json body = objectBody(req);
  Connection& old = ownConnection(state, caller, id);
  const std::string locationId = stringField(body, "locationId");
  // EXPIRED has its own code; any other status that is not READY gives CONNECTION_NOT_READY.
  if (old.status == "EXPIRED") throw Problem(409, "LEASE_EXPIRED", "The lease has ended.");
  if (old.status != "READY") throw Problem(409, "CONNECTION_NOT_READY", "Not ready.");
  const Device* device = state.device(old.deviceId);
  if (device == nullptr) throw Problem(404, "DEVICE_NOT_FOUND", "No such device.");
  // The same checks as a new connection apply, against the new location.
  checkConnectable(state, caller, *device, locationId);
  // The new connection replaces the old one when the operation succeeds, so it does not count
  // against the concurrent limit.
  Connection c = old;
  // The copy keeps the old device, account and lease but gets a new id, a new location, PENDING
  // status and no configuration. The old connection is left unchanged here, and oldConnectionId
  // links the two.
  c.id = newUUID();
  c.locationId = locationId;
  c.status = "PENDING";
  c.configuration = nullptr;
  state.connections[c.id] = c;
  Operation& op = state.newOperation(caller.account.id, "switch", c.id);
  op.oldConnectionId = old.id;
  return Reply::json(202, operationJson(op));
}

Reply renew(State& state, const Caller& caller, const httplib::Request& req,
            const std::string& id) {
  // renew is not routed through idempotent, so a repeated call extends the lease again.
  requireNoBody(req);
  Connection& c = ownConnection(state, caller, id);
  const Device* device = state.device(c.deviceId);
  // A device that no longer exists is reported as revoked here, unlike in switchLocation.
  if (device == nullptr || device->status != "ACTIVE") {
    throw Problem(403, "DEVICE_REVOKED", "The device is revoked.");
  }
  if (!caller.account.access.value("allowed", false)) {
    throw Problem(403, "ACCESS_DENIED", "The account may not use the VPN now.");
  }
  if (c.status == "EXPIRED") throw Problem(409, "LEASE_EXPIRED", "The lease has ended.");
  if (c.status != "READY") throw Problem(409, "CONNECTION_NOT_READY", "Not ready.");
  // The new expiry counts from now, not from the old expiry. With leaseSeconds 600, a renew gives
  // now plus 600 seconds.
  c.leaseExpiresAt = state.now() + std::chrono::seconds(state.settings.leaseSeconds);
  return Reply::json(200, connectionJson(c));
}

Reply deleteConnection(State& state, const Caller& caller, const httplib::Request& req,
                       const std::string& id) {
  requireNoBody(req);
  Connection& c = ownConnection(state, caller, id);
  // A repeated delete keeps the status from before the first release instead of overwriting it
  // with RELEASING.
  if (c.status != "RELEASING") c.statusBeforeRelease = c.status;
  c.status = "RELEASING";
  // Any status is accepted, including EXPIRED and PENDING; the delete operation carries the rest.
  return Reply::json(202, operationJson(state.newOperation(caller.account.id, "delete", c.id)));
}

Reply getOperation(State& state, const Caller& caller, const std::string& id) {
  auto it = state.operations.find(id);
  if (it == state.operations.end() || it->second.accountId != caller.account.id) {
    throw Problem(404, "OPERATION_NOT_FOUND", "No such operation.");
  }
  return Reply::json(200, operationJson(it->second));
}

Reply getSessions(State& state, const Caller& caller) {
  json list = json::array();
  for (const Session& s : state.sessions) {
    // Ended sessions are never listed, and current is true only for the session behind this
    // request's token.
    if (s.accountId == caller.account.id && s.active) {
      list.push_back({{"id", s.id}, {"current", s.id == caller.sessionId}});
    }
  }
  return Reply::json(200, list);
}

Reply deleteSession(State& state, const Caller& caller, const std::string& id) {
  // Only an active session of the caller can be ended, including the current one.
  auto it = std::find_if(state.sessions.begin(), state.sessions.end(), [&](auto& s) {
    return s.id == id && s.accountId == caller.account.id && s.active;
  });
  if (it == state.sessions.end()) throw Problem(404, "SESSION_NOT_FOUND", "No such session.");
  state.endSession(id);
  return Reply::empty(204);
}

// Runs `handler` once per Idempotency-Key, which these requests must carry: a repeat with the
// same key, method, path and body is answered with the first successful reply; the same key
// on another method, path or body is refused. A refused request changed nothing, so its
// repeat is simply tried again.
Reply idempotent(State& state, const Caller& caller, const httplib::Request& req,
                 const std::function<Reply()>& handler) {
  const std::string key = req.get_header_value("Idempotency-Key");
  if (key.empty()) {
    throw Problem(400, "IDEMPOTENCY_KEY_REQUIRED", "This request needs an Idempotency-Key.");
  }
  // The account id is part of the slot, so different accounts can use the same key without
  // clashing.
  const std::string slot = caller.account.id + " " + key;
  auto stored = state.idempotent.find(slot);
  if (stored != state.idempotent.end()) {
    const StoredReply& first = stored->second;
    // Only method, path and body are compared, and headers are ignored. Changing even one byte of
    // the body is treated as another request.
    if (first.method != req.method || first.path != req.path || first.requestBody != req.body) {
      throw Problem(422, "IDEMPOTENCY_KEY_REUSED", "The key was used for another request.");
    }
    // The replay has the stored status and body but no extra headers. For example, a repeated
    // device POST returns the same 201 and device id without creating a second device.
    return {first.status, "application/json", first.body, {}};
  }
  Reply reply = handler();
  // A Problem thrown by the handler skips this step, and only 2xx replies are stored, so a failed
  // attempt leaves the key free.
  if (reply.status >= 200 && reply.status < 300) {
    state.idempotent[slot] = {req.method, req.path, req.body, reply.status, reply.body};
  }
  return reply;
}

}  // namespace

// Only id, name and status are exposed; the public key, platform and client version stay inside
// State.
json deviceJson(const Device& d) { return {{"id", d.id}, {"name", d.name}, {"status", d.status}}; }

json connectionJson(const Connection& c) {
  json body = {{"id", c.id},
               {"deviceId", c.deviceId},
               {"locationId", c.locationId},
               {"status", c.status},
               {"leaseExpiresAt", isoDate(c.leaseExpiresAt)}};
  // configuration is omitted while it is null, which includes a new or switched connection that
  // has not been given one yet.
  if (!c.configuration.is_null()) body["configuration"] = c.configuration;
  return body;
}

json operationJson(const Operation& op) {
  json body = {{"id", op.id},
               {"status", op.status},
               {"statusUrl", "https://" + apiHost() + "/api/v1/operations/" + op.id}};
  // connectionId and errorCode are left out while they are empty.
  if (!op.connectionId.empty()) body["connectionId"] = op.connectionId;
  if (!op.errorCode.empty()) body["errorCode"] = op.errorCode;
  return body;
}

std::optional<Reply> handleAPI(State& state, const httplib::Request& req) {
  // The lock is released when the function leaves, whether it returns or a Problem propagates, so
  // only one request at a time touches State.
  std::lock_guard lock(state.mutex);
  // settle runs before any route reads State, and before the identity route too.
  state.settle();
  const std::string& m = req.method;
  const std::string& path = req.path;
  if (m == "GET" && path == "/api/v1/identity") return getIdentity(state);

  // Every other call names its caller; the route is matched first, so an undefined request is
  // refused as such whatever its token.
  using Route = std::function<Reply(const Caller&, const Params&)>;
  // The table is rebuilt on each call, and its lambdas capture state and req by reference, so it
  // must not outlive this call.
  const std::vector<std::tuple<const char*, const char*, Route>> routes = {
      {"GET", "/api/v1/me", [&](auto& c, auto&) { return getMe(c); }},
      {"GET", "/api/v1/me/access",
       [&](auto& c, auto&) { return Reply::json(200, c.account.access); }},
      {"GET", "/api/v1/locations", [&](auto&, auto&) { return getLocations(state); }},
      {"GET", "/api/v1/billing/subscription",
       [&](auto& c, auto&) { return Reply::json(200, c.account.subscription); }},
      {"GET", "/api/v1/devices", [&](auto& c, auto&) { return getDevices(state, c, req); }},
      {"POST", "/api/v1/devices",
       [&](auto& c, auto&) {
         return idempotent(state, c, req, [&] { return postDevice(state, c, req); });
       }},
      {"POST", "/api/v1/vpn/connections",
       [&](auto& c, auto&) {
         return idempotent(state, c, req, [&] { return postConnection(state, c, req); });
       }},
      {"POST", "/api/v1/vpn/connections/{}/switch-location",
       [&](auto& c, auto& p) {
         return idempotent(state, c, req, [&] { return switchLocation(state, c, req, p[0]); });
       }},
      {"POST", "/api/v1/vpn/connections/{}/renew",
       [&](auto& c, auto& p) { return renew(state, c, req, p[0]); }},
      {"GET", "/api/v1/vpn/connections/{}",
       [&](auto& c, auto& p) {
         return Reply::json(200, connectionJson(ownConnection(state, c, p[0])));
       }},
      {"DELETE", "/api/v1/vpn/connections/{}",
       [&](auto& c, auto& p) {
         return idempotent(state, c, req, [&] { return deleteConnection(state, c, req, p[0]); });
       }},
      {"GET", "/api/v1/operations/{}",
       [&](auto& c, auto& p) { return getOperation(state, c, p[0]); }},
      {"GET", "/api/v1/me/auth-sessions", [&](auto& c, auto&) { return getSessions(state, c); }},
      {"DELETE", "/api/v1/me/auth-sessions/{}",
       [&](auto& c, auto& p) { return deleteSession(state, c, p[0]); }},
  };
  // The first entry whose method matches and whose pattern covers the whole path wins. Since
  // placeholders never span '/', the connection routes cannot shadow one another.
  for (const auto& [method, pattern, route] : routes) {
    if (m != method) continue;
    if (auto params = matchPath(pattern, path)) {
      const Caller caller = authenticate(state, req);
      return route(caller, *params);
    }
  }
  // No match, including a known path with a different method, yields nullopt without any token
  // check.
  return std::nullopt;
}

}  // namespace vz::sim
