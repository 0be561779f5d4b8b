// The simulated service's memory: accounts, devices, connections with leases, asynchronous
// operations, sign-in sessions and tokens, remembered idempotent replies, injected faults and
// the log of received requests. One mutex guards all of it; every request holds it while it
// reads or changes the state, so each request sees and leaves a consistent picture.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vz::sim {

using json = nlohmann::json;
using Time = std::chrono::system_clock::time_point;

// An error reply of the REST API: its status and stable machine code (the `Problem` body).
struct Problem : std::runtime_error {
  Problem(int status, std::string code, const std::string& detail)
      : std::runtime_error(detail), status(status), code(std::move(code)) {}
  int status;
  std::string code;
};

struct Location {
  std::string id, name, region;
  bool allowed = true;
  bool available = true;
  int index = 0;          // the endpoint is 127.0.1.<index + 1>
  std::string serverKey;  // 32 random bytes, made at start
};

struct Account {
  std::string id;  // also the subject of its tokens
  std::string email, password, displayName;
  bool emailVerified = true;
  std::string accountStatus = "ACTIVE";
  bool setupComplete = true;  // false: the password grant says "Account is not fully set up"
  std::string totp;           // non-empty: the password grant needs this one-time code
  json access;                // the `Access` record
  json subscription;          // the `Subscription` record, dates made at load
};

struct Device {
  std::string id, accountId, name, platform, publicKey, clientVersion;
  std::string status = "ACTIVE";
};

struct Connection {
  std::string id, accountId, deviceId, locationId;
  std::string status;  // PENDING, READY, RELEASING, EXPIRED or FAILED
  std::string statusBeforeRelease;
  Time leaseExpiresAt;
  json configuration;  // null until READY
};

enum class Outcome { succeed, fail, hold };

struct Operation {
  std::string id, accountId;
  std::string kind;  // connect, switch or delete
  std::string status = "PENDING";
  std::string connectionId;     // the connection made (connect, switch) or released (delete)
  std::string oldConnectionId;  // switch: the connection it replaces
  std::string errorCode;
  Outcome outcome = Outcome::succeed;
  Time readyAt;
};

struct Session {
  std::string id, accountId;
  Time started;
  bool active = true;
};

struct AccessToken {
  std::string sessionId;
  Time expiresAt;
};

struct RefreshToken {
  std::string sessionId;
  bool revoked = false;
  std::string scope;  // granted with it, and kept by its successors
  Time issuedAt;
};

// An authorization code of the browser flow, waiting for its exchange.
struct AuthCode {
  std::string accountId, redirectURI, challenge, nonce, scope;
  Time expiresAt;
};

// The first answer to a request with an Idempotency-Key.
struct StoredReply {
  std::string method, path, requestBody;
  int status = 0;
  std::string body;
};

struct Settings {
  double operationSeconds = 1.0;  // how long a new operation stays PENDING
  int leaseSeconds = 600;
  int accessTokenSeconds = 300;
  bool keepFailedConnections = false;  // a failed connect leaves its connection as FAILED
  int refreshIdleSeconds = 1800;       // a refresh token unused this long has expired
  int refreshMaxSeconds = 36000;       // no refresh once a session is this old
};

// Faults apply to the next `remaining` matching requests (-1: until cleared); one whose count
// has run out is gone.

// How a reply's body travels: whole; in chunks (Transfer-Encoding: chunked); a few bytes at a
// time with pauses between them; or cut off, the connection closed after some of its bytes.
enum class Delivery { whole, chunked, trickle, cut };

// A change to the replies of matching requests. With `status`, the request is not carried out
// and the reply is made of the fault alone; without it, the service's own reply is changed.
struct ReplyFault {
  std::string method, path;  // empty method: any; a path ending in "*" is a prefix
  int remaining = 1;
  std::optional<int> status;
  std::string code = "INJECTED_FAULT";  // of the Problem body made when no body is given
  std::optional<std::string> body;      // raw bytes in place of the body
  std::string contentType;              // empty: the reply's own, or JSON for a given body
  std::vector<std::pair<std::string, std::string>> headers;  // added to the reply
  // Changes to a JSON body, by JSON pointer: values set, members removed, strings upper-cased.
  json set = json::object();
  std::vector<std::string> remove, upperCase;
  size_t padTo = 0;  // spaces appended until the body has this many bytes
  Delivery delivery = Delivery::whole;
  size_t chunkBytes = 64;  // chunked and trickle: bytes per piece
  int intervalMs = 1000;   // trickle: pause between pieces
  size_t cutAfter = 0;     // cut: bytes of the body sent before the connection is closed
};

struct DelayFault {
  std::string method, path;
  int delayMs = 0;
  int remaining = -1;
};
struct OperationFault {
  Outcome outcome = Outcome::hold;
  std::string errorCode;
  std::string kind;  // empty: every kind
  int remaining = -1;
};

// Changes to the next ID tokens: claims set, removed or moved by some seconds, and the
// signature made with a key outside the key set or labelled with another kid.
struct IdTokenFault {
  int remaining = 1;
  json set = json::object();
  std::vector<std::string> remove;
  json shift = json::object();  // claim name -> seconds added to its number
  bool foreignKey = false;
  std::string kid;
};

struct Faults {
  std::vector<ReplyFault> replies;
  std::vector<DelayFault> delays;
  std::optional<OperationFault> operations;
  int rateLimitedLogins = 0;           // password grants still to answer with 429 (-1: all)
  bool passwordGrantDisabled = false;  // the password grant answers "unauthorized_client"
  std::string autoLoginEmail;          // the registration page redirects at once as this account
  std::string autoLoginError;          // ... or at once with this OAuth error
  std::optional<IdTokenFault> idToken;
  // JSON merge patches laid over the identity record and the discovery document (null: none).
  json identityPatch, discoveryPatch;
};

// Builds a `Subscription` from the accounts file's short form: status, plan name and the
// number of days that the paid period or the trial still runs from `now`.
json makeSubscription(const json& fixture, Time now);

// Whether `path` (and `method`) match a fault's pattern.
bool matches(const std::string& method, const std::string& path, const std::string& wantMethod,
             const std::string& wantPath);

class State {
 public:
  // `accountsJson`: {"locations": [...], "accounts": [...]} (see demo-accounts.json).
  // Throws std::runtime_error when it does not describe them.
  explicit State(std::string accountsJson);

  // Back to the loaded accounts with nothing else: no devices, connections, sessions, faults,
  // logs or clock offset.
  void reset();

  // Everything a restarted service needs to go on where this one stopped: settings, clock
  // offset, locations, accounts, devices, connections, operations, sessions, tokens and
  // remembered idempotent replies. Faults and the request log are left out.
  json snapshot() const;
  // Takes over a snapshot; throws std::runtime_error when it is not one.
  void restore(const json& snapshot);

  // The service's clock: the wall clock plus the offset that tests may advance.
  Time now() const { return std::chrono::system_clock::now() + offset; }

  // Finishes every operation whose time has come. Called before a request reads the state, so
  // no timer thread is needed.
  void settle();
  // Ends an operation now with the given outcome (hold is ignored).
  void finish(Operation& op, Outcome outcome, const std::string& errorCode);

  Operation& newOperation(const std::string& accountId, const std::string& kind,
                          const std::string& connectionId);
  json makeConfiguration(const Location& location);
  // A new sign-in session for the account, with its first token pair.
  struct Grant {
    std::string sessionId, accessToken, refreshToken;
  };
  Grant startSession(const std::string& accountId, const std::string& scope);
  std::string issueAccessToken(const std::string& sessionId);
  // Ends a session: its access tokens stop working and its refresh tokens are revoked.
  void endSession(const std::string& sessionId);

  Account* accountById(const std::string& id);
  Account* accountByEmail(const std::string& email);
  Location* location(const std::string& id);
  Device* device(const std::string& id);
  // Forgets every expired connection; returns how many.
  int purgeExpired();
  // Connections that count against the account's concurrent limit.
  int liveConnections(const std::string& accountId) const;

  std::mutex mutex;
  Settings settings;
  Faults faults;
  std::chrono::seconds offset{0};

  std::vector<Location> locations;
  std::vector<Account> accounts;
  std::vector<Device> devices;  // in registration order
  std::map<std::string, Connection> connections;
  std::map<std::string, Operation> operations;
  std::vector<Session> sessions;
  std::map<std::string, AccessToken> accessTokens;
  std::map<std::string, RefreshToken> refreshTokens;
  std::map<std::string, AuthCode> authCodes;
  std::map<std::string, StoredReply> idempotent;  // by account and key
  std::vector<json> requests;                     // every received request, in order
  uint64_t lastSeq = 0;                           // of the last logged request

 private:
  std::string accountsJson_;
  uint32_t nextAddress_ = 0;
};

// ISO 8601 UTC with milliseconds: "2026-01-02T03:04:05.678Z".
std::string isoDate(Time time);

}  // namespace vz::sim
