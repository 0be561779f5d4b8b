/*
 * Holds the simulated service's records: accounts and locations loaded from a JSON fixture, plus
 * devices, connections, operations, sessions, tokens and stored idempotent replies that requests
 * create. reset() rebuilds everything from the fixture, and snapshot() and restore() turn the
 * records into a versioned JSON document and back for the state file. Time moves lazily: nothing
 * happens on its own, and settle() finishes pending operations whose readyAt has passed and
 * expires connections whose lease ran out. newOperation() sets an operation's outcome, possibly
 * from an injected fault, and finish() applies that outcome to the connection the operation names.
 */
#include "tools/service-sim/state.h"

#include <algorithm>
#include <ctime>

#include "tools/service-sim/crypto.h"

namespace vz::sim {
// The status defaults to "none", and the dates count whole days from `now`: paidDays 30 gives a
// paidUntil of now plus 720 hours, and a negative count gives a date already past.
json makeSubscription(const json& fixture, Time now) {
  json out = {{"status", fixture.value("status", "none")}};
  if (fixture.contains("plan")) out["plan"] = {{"name", fixture.at("plan").get<std::string>()}};
  if (fixture.contains("paidDays")) {
    out["paidUntil"] = isoDate(now + std::chrono::hours(24) * fixture.at("paidDays").get<int>());
  }
  if (fixture.contains("trialDays")) {
    out["trialUntil"] = isoDate(now + std::chrono::hours(24) * fixture.at("trialDays").get<int>());
  }
  return out;
}

// An empty wantMethod matches any method. A wantPath ending in '*' matches by prefix, so "/v1/x*"
// matches "/v1/x" and "/v1/x/7", and "*" alone matches every path. Any other wantPath must equal
// the path exactly, so an empty one matches only an empty path.
bool matches(const std::string& method, const std::string& path, const std::string& wantMethod,
             const std::string& wantPath) {
  if (!wantMethod.empty() && wantMethod != method) return false;
  if (!wantPath.empty() && wantPath.back() == '*') {
    return path.compare(0, wantPath.size() - 1, wantPath, 0, wantPath.size() - 1) == 0;
  }
  return path == wantPath;
}

// The time is truncated to milliseconds and written in UTC. For example, 1500 ms after the epoch
// gives "1970-01-01T00:00:01.500Z".
std::string isoDate(Time time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms.count() % 1000));
  return text;
}

// The fixture text is kept so that reset() and restore() can rebuild from it later. The
// constructor throws as reset() does.
State::State(std::string accountsJson) : accountsJson_(std::move(accountsJson)) { reset(); }

// Parsing comes before any clearing, so a fixture that is not a JSON object throws with the
// records left untouched.
void State::reset() {
  const json file = json::parse(accountsJson_, nullptr, false);
  if (file.is_discarded() || !file.is_object()) {
    throw std::runtime_error("the accounts file is not a JSON object");
  }
  settings = {};
  faults = {};
  offset = std::chrono::seconds(0);
  devices.clear();
  connections.clear();
  operations.clear();
  sessions.clear();
  accessTokens.clear();
  refreshTokens.clear();
  authCodes.clear();
  idempotent.clear();
  requests.clear();
  lastSeq = 0;
  nextAddress_ = 0;

  try {
    locations.clear();
    for (const json& entry : file.at("locations")) {
      Location l;
      l.id = entry.at("id").get<std::string>();
      l.name = entry.at("name").get<std::string>();
      l.region = entry.value("region", "");
      l.allowed = entry.value("allowed", true);
      l.available = entry.value("available", true);
      // The index is the location's position in the fixture, and makeConfiguration turns it into
      // the endpoint host. Index 0 gives 127.0.1.1.
      l.index = static_cast<int>(locations.size());
      // Each reset draws fresh random server keys. Only restore() brings stored keys back.
      l.serverKey = randomBytes(32);
      locations.push_back(l);
    }
    accounts.clear();
    for (const json& entry : file.at("accounts")) {
      Account a;
      // An account without an id in the fixture gets a new UUID on every reset.
      a.id = entry.value("id", newUUID());
      a.email = entry.at("email").get<std::string>();
      a.password = entry.at("password").get<std::string>();
      a.displayName = entry.value("displayName", "");
      a.emailVerified = entry.value("emailVerified", true);
      a.accountStatus = entry.value("accountStatus", "ACTIVE");
      a.setupComplete = entry.value("setupComplete", true);
      a.totp = entry.value("totp", "");
      a.access = entry.value("access", json{{"allowed", true}});
      // Subscription dates are computed from now() at the moment of the reset.
      a.subscription = makeSubscription(entry.value("subscription", json::object()), now());
      accounts.push_back(a);
    }
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("the accounts file is malformed: ") + e.what());
  }
}

namespace {

// Times are stored in the state file as integer nanoseconds since the epoch. timeOf() reads them
// back, truncating to Time's resolution.
int64_t nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Time timeOf(const json& value) {
  return Time(
      std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(value.get<int64_t>())));
}

// This is the inverse of outcomeOf(). Any name other than "succeed" or "fail" reads back as hold.
const char* outcomeName(Outcome o) {
  return o == Outcome::succeed ? "succeed" : o == Outcome::fail ? "fail" : "hold";
}

Outcome outcomeOf(const std::string& name) {
  return name == "succeed" ? Outcome::succeed : name == "fail" ? Outcome::fail : Outcome::hold;
}

}  // namespace

// Format version 1. Connections and operations are written as arrays because each entry carries
// its own id, and the token, code and idempotency maps become objects keyed by their key. Faults,
// the request log and lastSeq are not part of the snapshot.
json State::snapshot() const {
  json out = {{"version", 1},
              {"settings",
               {{"operationSeconds", settings.operationSeconds},
                {"leaseSeconds", settings.leaseSeconds},
                {"accessTokenSeconds", settings.accessTokenSeconds},
                {"keepFailedConnections", settings.keepFailedConnections},
                {"refreshIdleSeconds", settings.refreshIdleSeconds},
                {"refreshMaxSeconds", settings.refreshMaxSeconds}}},
              {"offsetSeconds", offset.count()},
              {"nextAddress", nextAddress_},
              {"locations", json::array()},
              {"accounts", json::array()},
              {"devices", json::array()},
              {"connections", json::array()},
              {"operations", json::array()},
              {"sessions", json::array()},
              {"accessTokens", json::object()},
              {"refreshTokens", json::object()},
              {"authCodes", json::object()},
              {"idempotent", json::object()}};
  // Server keys are written in Base64, and restore() rejects a key that does not decode.
  for (const Location& l : locations) {
    out["locations"].push_back({{"id", l.id},
                                {"name", l.name},
                                {"region", l.region},
                                {"allowed", l.allowed},
                                {"available", l.available},
                                {"index", l.index},
                                {"serverKey", base64(l.serverKey)}});
  }
  for (const Account& a : accounts) {
    out["accounts"].push_back({{"id", a.id},
                               {"email", a.email},
                               {"password", a.password},
                               {"displayName", a.displayName},
                               {"emailVerified", a.emailVerified},
                               {"accountStatus", a.accountStatus},
                               {"setupComplete", a.setupComplete},
                               {"totp", a.totp},
                               {"access", a.access},
                               {"subscription", a.subscription}});
  }
  for (const Device& d : devices) {
    out["devices"].push_back({{"id", d.id},
                              {"accountId", d.accountId},
                              {"name", d.name},
                              {"platform", d.platform},
                              {"publicKey", d.publicKey},
                              {"clientVersion", d.clientVersion},
                              {"status", d.status}});
  }
  for (const auto& [id, c] : connections) {
    out["connections"].push_back({{"id", c.id},
                                  {"accountId", c.accountId},
                                  {"deviceId", c.deviceId},
                                  {"locationId", c.locationId},
                                  {"status", c.status},
                                  {"statusBeforeRelease", c.statusBeforeRelease},
                                  {"leaseExpiresAt", nanos(c.leaseExpiresAt)},
                                  {"configuration", c.configuration}});
  }
  for (const auto& [id, op] : operations) {
    out["operations"].push_back({{"id", op.id},
                                 {"accountId", op.accountId},
                                 {"kind", op.kind},
                                 {"status", op.status},
                                 {"connectionId", op.connectionId},
                                 {"oldConnectionId", op.oldConnectionId},
                                 {"errorCode", op.errorCode},
                                 {"outcome", outcomeName(op.outcome)},
                                 {"readyAt", nanos(op.readyAt)}});
  }
  for (const Session& s : sessions) {
    out["sessions"].push_back({{"id", s.id},
                               {"accountId", s.accountId},
                               {"started", nanos(s.started)},
                               {"active", s.active}});
  }
  for (const auto& [token, t] : accessTokens) {
    out["accessTokens"][token] = {{"sessionId", t.sessionId}, {"expiresAt", nanos(t.expiresAt)}};
  }
  for (const auto& [token, t] : refreshTokens) {
    out["refreshTokens"][token] = {{"sessionId", t.sessionId},
                                   {"revoked", t.revoked},
                                   {"scope", t.scope},
                                   {"issuedAt", nanos(t.issuedAt)}};
  }
  for (const auto& [code, c] : authCodes) {
    out["authCodes"][code] = {{"accountId", c.accountId}, {"redirectURI", c.redirectURI},
                              {"challenge", c.challenge}, {"nonce", c.nonce},
                              {"scope", c.scope},         {"expiresAt", nanos(c.expiresAt)}};
  }
  for (const auto& [slot, r] : idempotent) {
    out["idempotent"][slot] = {{"method", r.method},
                               {"path", r.path},
                               {"requestBody", r.requestBody},
                               {"status", r.status},
                               {"body", r.body}};
  }
  return out;
}

// The records are built into a separate State made from the same fixture and assigned to this one
// only after every field has been read. A missing or mistyped field therefore throws with this
// state left as it was. Faults, the request log and lastSeq are not assigned here, so they keep
// their current values.
void State::restore(const json& in) {
  try {
    // A file with any other version throws before anything is read.
    if (in.at("version") != 1) throw std::runtime_error("the state file has another version");
    State next(accountsJson_);
    const json& st = in.at("settings");
    next.settings.operationSeconds = st.at("operationSeconds");
    next.settings.leaseSeconds = st.at("leaseSeconds");
    next.settings.accessTokenSeconds = st.at("accessTokenSeconds");
    next.settings.keepFailedConnections = st.at("keepFailedConnections");
    next.settings.refreshIdleSeconds = st.at("refreshIdleSeconds");
    next.settings.refreshMaxSeconds = st.at("refreshMaxSeconds");
    next.offset = std::chrono::seconds(in.at("offsetSeconds").get<int64_t>());
    next.nextAddress_ = in.at("nextAddress");
    next.locations.clear();
    for (const json& l : in.at("locations")) {
      const auto key = decodeBase64(l.at("serverKey"));
      if (!key) throw std::runtime_error("a location's key is not Base64");
      // These brace lists follow the member order of Location, Account and the other record types,
      // so a change to a struct's fields must be mirrored here and in snapshot().
      next.locations.push_back({l.at("id"), l.at("name"), l.at("region"), l.at("allowed"),
                                l.at("available"), l.at("index"), *key});
    }
    next.accounts.clear();
    for (const json& a : in.at("accounts")) {
      next.accounts.push_back({a.at("id"), a.at("email"), a.at("password"), a.at("displayName"),
                               a.at("emailVerified"), a.at("accountStatus"), a.at("setupComplete"),
                               a.at("totp"), a.at("access"), a.at("subscription")});
    }
    for (const json& d : in.at("devices")) {
      next.devices.push_back({d.at("id"), d.at("accountId"), d.at("name"), d.at("platform"),
                              d.at("publicKey"), d.at("clientVersion"), d.at("status")});
    }
    for (const json& c : in.at("connections")) {
      next.connections[c.at("id")] = {c.at("id"),
                                      c.at("accountId"),
                                      c.at("deviceId"),
                                      c.at("locationId"),
                                      c.at("status"),
                                      c.at("statusBeforeRelease"),
                                      timeOf(c.at("leaseExpiresAt")),
                                      c.at("configuration")};
    }
    for (const json& o : in.at("operations")) {
      next.operations[o.at("id")] = {
          o.at("id"),        o.at("accountId"),          o.at("kind"),
          o.at("status"),    o.at("connectionId"),       o.at("oldConnectionId"),
          o.at("errorCode"), outcomeOf(o.at("outcome")), timeOf(o.at("readyAt"))};
    }
    for (const json& s : in.at("sessions")) {
      next.sessions.push_back(
          {s.at("id"), s.at("accountId"), timeOf(s.at("started")), s.at("active")});
    }
    for (const auto& [token, t] : in.at("accessTokens").items()) {
      next.accessTokens[token] = {t.at("sessionId"), timeOf(t.at("expiresAt"))};
    }
    for (const auto& [token, t] : in.at("refreshTokens").items()) {
      next.refreshTokens[token] = {t.at("sessionId"), t.at("revoked"), t.at("scope"),
                                   timeOf(t.at("issuedAt"))};
    }
    for (const auto& [code, c] : in.at("authCodes").items()) {
      next.authCodes[code] = {c.at("accountId"), c.at("redirectURI"), c.at("challenge"),
                              c.at("nonce"),     c.at("scope"),       timeOf(c.at("expiresAt"))};
    }
    for (const auto& [slot, r] : in.at("idempotent").items()) {
      next.idempotent[slot] = {r.at("method"), r.at("path"), r.at("requestBody"), r.at("status"),
                               r.at("body")};
    }
    settings = next.settings;
    offset = next.offset;
    nextAddress_ = next.nextAddress_;
    locations = std::move(next.locations);
    accounts = std::move(next.accounts);
    devices = std::move(next.devices);
    connections = std::move(next.connections);
    operations = std::move(next.operations);
    sessions = std::move(next.sessions);
    accessTokens = std::move(next.accessTokens);
    refreshTokens = std::move(next.refreshTokens);
    authCodes = std::move(next.authCodes);
    idempotent = std::move(next.idempotent);
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("the state file is malformed: ") + e.what());
  }
}

// Finishing comes before expiry, so a connection made READY here with a lease of 0 seconds is
// marked EXPIRED in the same call. An operation whose outcome is hold stays PENDING until finish()
// is called for it with another outcome.
void State::settle() {
  const Time t = now();
  for (auto& [id, op] : operations) {
    if (op.status == "PENDING" && op.outcome != Outcome::hold && op.readyAt <= t) {
      finish(op, op.outcome, op.errorCode);
    }
  }
  for (auto& [id, c] : connections) {
    if (c.status == "READY" && c.leaseExpiresAt <= t) c.status = "EXPIRED";
  }
}

// The call does nothing unless the operation is still PENDING and the outcome decides it. For a
// delete, success removes the connection. For any other kind, success makes a PENDING connection
// READY with a fresh lease and configuration, and a switch also drops the old connection.
void State::finish(Operation& op, Outcome outcome, const std::string& errorCode) {
  if (op.status != "PENDING" || outcome == Outcome::hold) return;
  const bool success = outcome == Outcome::succeed;
  op.status = success ? "SUCCEEDED" : "FAILED";
  // A failure with no error code gets OPERATION_FAILED, and a success clears any code.
  op.errorCode = success ? "" : (errorCode.empty() ? "OPERATION_FAILED" : errorCode);
  auto made = connections.find(op.connectionId);
  if (op.kind == "delete") {
    // A delete whose connection is already gone only records the operation's own status.
    if (made == connections.end()) return;
    if (success) {
      connections.erase(made);
    } else {
      Connection& c = made->second;
      // A failed delete puts back the status that the connection had before it was released. If
      // that status was READY and the lease has passed, the connection becomes EXPIRED at once.
      c.status = c.status == "RELEASING" ? c.statusBeforeRelease : c.status;
      if (c.status == "READY" && c.leaseExpiresAt <= now()) c.status = "EXPIRED";
    }
    return;
  }
  if (!success) {
    // The service may keep a failed connection (to be deleted by the client) or drop it.
    if (settings.keepFailedConnections && made != connections.end()) {
      made->second.status = "FAILED";
      return;
    }
    if (made != connections.end()) connections.erase(made);
    // Clearing connectionId records that the failed operation no longer names a connection.
    op.connectionId.clear();
    return;
  }
  if (made != connections.end()) {
    Location* l = location(made->second.locationId);
    // A connection released while it was being made stays on its way out.
    if (made->second.status == "PENDING") made->second.status = "READY";
    // The lease is renewed even for a connection that was released while it was being made.
    made->second.leaseExpiresAt = now() + std::chrono::seconds(settings.leaseSeconds);
    if (l != nullptr) made->second.configuration = makeConfiguration(*l);
  }
  // Erasing by key, so a switch whose old connection is already gone is a no-op.
  if (op.kind == "switch") connections.erase(op.oldConnectionId);
}

Operation& State::newOperation(const std::string& accountId, const std::string& kind,
                               const std::string& connectionId) {
  Operation op;
  op.id = newUUID();
  op.accountId = accountId;
  op.kind = kind;
  op.connectionId = connectionId;
  // operationSeconds may be fractional. For example, 0.5 makes the operation ready 500 ms from
  // now.
  op.readyAt = now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::duration<double>(settings.operationSeconds));
  // An operations fault applies while remaining is nonzero and its kind is empty or equal to this
  // kind. A negative remaining applies to every operation. A positive one counts down: with 2, two
  // operations take the fault and it is then cleared.
  if (faults.operations && faults.operations->remaining != 0 &&
      (faults.operations->kind.empty() || faults.operations->kind == kind)) {
    op.outcome = faults.operations->outcome;
    op.errorCode = faults.operations->errorCode;
    if (faults.operations->remaining > 0 && --faults.operations->remaining == 0) {
      faults.operations.reset();
    }
  }
  return operations[op.id] = op;
}

json State::makeConfiguration(const Location& l) {
  // Endpoints are loopback literals, so a tunnel built from this configuration can never send
  // anything off the machine.
  const uint32_t n = ++nextAddress_;
  return {{"endpointHost", "127.0.1." + std::to_string(l.index + 1)},
          {"endpointPort", 51820},
          {"serverPublicKey", base64(l.serverKey)},
          {"assignedAddresses",
           {"10.66." + std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff) + "/32"}},
          {"dnsServers", {"10.66.0.1"}},
          {"allowedIPs", {"0.0.0.0/0"}},
          {"mtu", 1420},
          {"persistentKeepalive", 25},
          {"configurationRevision", static_cast<int64_t>(n)}};
}

// Only connections already marked EXPIRED are removed, so settle() must run first for lapsed
// leases to count. The return value is the number removed.
int State::purgeExpired() {
  return static_cast<int>(
      std::erase_if(connections, [](auto& entry) { return entry.second.status == "EXPIRED"; }));
}

// The access token lasts accessTokenSeconds. The refresh token is recorded with its scope and
// issue time, not revoked.
State::Grant State::startSession(const std::string& accountId, const std::string& scope) {
  Session s;
  s.id = newUUID();
  s.accountId = accountId;
  s.started = now();
  sessions.push_back(s);
  Grant grant{s.id, issueAccessToken(s.id), newToken()};
  refreshTokens[grant.refreshToken] = {s.id, false, scope, now()};
  return grant;
}

std::string State::issueAccessToken(const std::string& sessionId) {
  std::string token = newToken();
  accessTokens[token] = {sessionId, now() + std::chrono::seconds(settings.accessTokenSeconds)};
  return token;
}

// Access tokens of the session are deleted, while its refresh tokens are only marked revoked, so
// they remain in the map and in the snapshot.
void State::endSession(const std::string& sessionId) {
  for (Session& s : sessions) {
    if (s.id == sessionId) s.active = false;
  }
  std::erase_if(accessTokens, [&](auto& entry) { return entry.second.sessionId == sessionId; });
  for (auto& [token, refresh] : refreshTokens) {
    if (refresh.sessionId == sessionId) refresh.revoked = true;
  }
}

// Linear search returning a pointer into the records, or null when no account has that id. If
// several accounts share the id, the first one is returned.
Account* State::accountById(const std::string& id) {
  auto it = std::find_if(accounts.begin(), accounts.end(), [&](auto& a) { return a.id == id; });
  return it == accounts.end() ? nullptr : &*it;
}

// Emails are compared exactly, with no case folding, and the first match wins.
Account* State::accountByEmail(const std::string& email) {
  auto it =
      std::find_if(accounts.begin(), accounts.end(), [&](auto& a) { return a.email == email; });
  return it == accounts.end() ? nullptr : &*it;
}

Location* State::location(const std::string& id) {
  auto it = std::find_if(locations.begin(), locations.end(), [&](auto& l) { return l.id == id; });
  return it == locations.end() ? nullptr : &*it;
}

Device* State::device(const std::string& id) {
  auto it = std::find_if(devices.begin(), devices.end(), [&](auto& d) { return d.id == id; });
  return it == devices.end() ? nullptr : &*it;
}

// Every connection that is neither EXPIRED nor FAILED counts, including PENDING and RELEASING
// ones. Statuses are only as current as the last settle().
int State::liveConnections(const std::string& accountId) const {
  return static_cast<int>(std::count_if(connections.begin(), connections.end(), [&](auto& entry) {
    const std::string& status = entry.second.status;
    return entry.second.accountId == accountId && status != "EXPIRED" && status != "FAILED";
  }));
}

}  // namespace vz::sim
