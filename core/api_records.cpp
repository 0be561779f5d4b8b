/*
 * Reads and writes the API and identity records as JSON objects, key by key, and holds the checks
 * that compare identity data with the built-in environment: exact text matches for the service's
 * identity description, and an https, host, port and realm-path test for each discovery endpoint.
 * A small UTF-8 trimmer strips white space from both ends of a plan name before activePlanName
 * returns it. A field-by-field hash lets Location serve as a key of unordered containers.
 */
#include "core/api_records.h"

#include <array>

#include "core/client_error.h"
#include "core/environment.h"

namespace vz {
namespace {

constexpr std::string_view kRealmPrefix = "/realms/tavixvpn/";

// Length of the Unicode white space (or line break) that begins `text`, 0 when none.
std::size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  // Single-byte white space: the space and the ASCII controls from tab to carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Each entry is a whole UTF-8 sequence of two or three bytes. A match is a byte-prefix test, so
  // a truncated sequence at the end of the text never counts as space.
  constexpr std::array<std::string_view, 19> kMultiByte = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto space : kMultiByte) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// Tries tails of one, two and three bytes, the lengths the table holds, and accepts a tail only
// when all of it is one white space character. For a text ending in a two-byte space, the one-byte
// tail is a lone continuation byte and yields 0, and the two-byte tail yields 2.
std::size_t trailingSpaceLength(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const auto tail = text.substr(text.size() - length);
    if (leadingSpaceLength(tail) == length) return length;
  }
  return 0;
}

// Trims white space and line breaks (Unicode's White_Space set) from both ends.
std::string trimmed(std::string_view text) {
  while (const auto n = leadingSpaceLength(text)) text.remove_prefix(n);
  while (const auto n = trailingSpaceLength(text)) text.remove_suffix(n);
  // Leading space goes first, then trailing. A text of nothing but white space is emptied by the
  // first loop and comes back as an empty string.
  return std::string(text);
}

// The host must equal the built-in identity host exactly, and a missing port counts as 443. The
// query is not examined, so an endpoint may carry one.
bool isRealmEndpoint(const URL& url) {
  return url.scheme() == "https" && url.host() == Environment::identityHost() &&
         (!url.port() || *url.port() == 443) && !url.user() && !url.password() &&
         url.path().starts_with(kRealmPrefix) && !url.fragment();
}

}  // namespace

void Identity::validateAgainstEnvironment() const {
  if (issuer != Environment::identityIssuer()) throw ClientError(ClientError::invalidIdentity);
  if (desktopClientId != Environment::clientID()) throw ClientError(ClientError::invalidIdentity);
  if (discoveryUrl.absoluteString() != issuer + "/.well-known/openid-configuration") {
    throw ClientError(ClientError::invalidIdentity);
  }
  if (accountUrl.absoluteString() != issuer + "/account/") {
    throw ClientError(ClientError::invalidIdentity);
  }
}

// The braces initialise members by position, so the arguments must follow the struct's member
// order. The same holds for every brace-built fromJSON below.
Identity Identity::fromJSON(const JSON::ObjectReader& r) {
  return Identity{r.required<std::string>("issuer"), r.required<URL>("discoveryUrl"),
                  r.required<std::string>("desktopClientId"), r.required<URL>("accountUrl"),
                  r.required<std::string>("scope")};
}

// The issuer is checked before any endpoint, and the first endpoint that fails ends the loop.
void Discovery::validateEndpoints() const {
  if (issuer != Environment::identityIssuer()) throw ClientError(ClientError::invalidIdentity);
  for (const URL* endpoint :
       {&authorizationEndpoint, &tokenEndpoint, &jwksURI, &endSessionEndpoint}) {
    if (!isRealmEndpoint(*endpoint)) throw ClientError(ClientError::invalidIdentity);
  }
}

Discovery Discovery::fromJSON(const JSON::ObjectReader& r) {
  return Discovery{r.required<std::string>("issuer"), r.required<URL>("authorization_endpoint"),
                   r.required<URL>("token_endpoint"), r.required<URL>("jwks_uri"),
                   r.required<URL>("end_session_endpoint")};
}

Customer Customer::fromJSON(const JSON::ObjectReader& r) {
  return Customer{r.required<std::string>("id"), r.optional<std::string>("displayName"),
                  r.required<std::string>("email"), r.required<bool>("emailVerified"),
                  r.required<std::string>("accountStatus")};
}

void Customer::toJSON(JSON::ObjectWriter& w) const {
  w.set("id", id);
  w.set("displayName", displayName);
  w.set("email", email);
  w.set("emailVerified", emailVerified);
  w.set("accountStatus", accountStatus);
}

Access Access::fromJSON(const JSON::ObjectReader& r) {
  return Access{r.required<bool>("allowed"), r.optional<std::string>("denialCode"),
                r.optional<std::int64_t>("maxRegisteredDevices"),
                r.optional<std::int64_t>("maxConcurrentDeviceConnections")};
}

void Access::toJSON(JSON::ObjectWriter& w) const {
  w.set("allowed", allowed);
  w.set("denialCode", denialCode);
  w.set("maxRegisteredDevices", maxRegisteredDevices);
  w.set("maxConcurrentDeviceConnections", maxConcurrentDeviceConnections);
}

Subscription::Plan Subscription::Plan::fromJSON(const JSON::ObjectReader& r) {
  return Plan{r.required<std::string>("name")};
}

// Both bounds are strict: a date equal to `now` no longer counts. A paid date makes the
// subscription active whatever its status, while a trial also needs "trialing". Example: no
// paidUntil, status "trialing", trialUntil an hour after `now` and plan name "  Basic\n" give
// "Basic"; a name of only spaces gives none.
std::optional<std::string> Subscription::activePlanName(Date now) const {
  const bool paid = paidUntil && *paidUntil > now;
  const bool active = paid || (status == "trialing" && trialUntil && *trialUntil > now);
  if (active && plan) {
    auto name = trimmed(plan->name);
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

Subscription Subscription::fromJSON(const JSON::ObjectReader& r) {
  return Subscription{r.required<std::string>("status"), r.optional<Plan>("plan"),
                      r.optional<Date>("paidUntil"), r.optional<Date>("trialUntil")};
}

Location Location::fromJSON(const JSON::ObjectReader& r) {
  return Location{r.required<std::string>("id"), r.required<std::string>("name"),
                  r.optional<std::string>("region"), r.required<bool>("allowed"),
                  r.required<bool>("available")};
}

void Location::toJSON(JSON::ObjectWriter& w) const {
  w.set("id", id);
  w.set("name", name);
  w.set("region", region);
  w.set("allowed", allowed);
  w.set("available", available);
}

Device Device::fromJSON(const JSON::ObjectReader& r) {
  return Device{r.required<std::string>("id"), r.required<std::string>("name"),
                r.required<std::string>("status")};
}

void Device::toJSON(JSON::ObjectWriter& w) const {
  w.set("id", id);
  w.set("name", name);
  w.set("status", status);
}

RegisterDevice::RegisterDevice(std::string name, std::string publicKey, std::string clientVersion)
    : RegisterDevice(std::move(name), "LINUX", std::move(publicKey), std::move(clientVersion)) {}

RegisterDevice::RegisterDevice(std::string name, std::string platform, std::string publicKey,
                               std::string clientVersion)
    : name(std::move(name)),
      platform(std::move(platform)),
      publicKey(std::move(publicKey)),
      clientVersion(std::move(clientVersion)) {}

// Goes through the four-argument constructor, so a stored platform is read back as written and is
// not replaced by "LINUX".
RegisterDevice RegisterDevice::fromJSON(const JSON::ObjectReader& r) {
  return RegisterDevice(r.required<std::string>("name"), r.required<std::string>("platform"),
                        r.required<std::string>("publicKey"),
                        r.required<std::string>("clientVersion"));
}

void RegisterDevice::toJSON(JSON::ObjectWriter& w) const {
  w.set("name", name);
  w.set("platform", platform);
  w.set("publicKey", publicKey);
  w.set("clientVersion", clientVersion);
}

Connect Connect::fromJSON(const JSON::ObjectReader& r) {
  return Connect{r.required<std::string>("deviceId"), r.required<std::string>("locationId")};
}

void Connect::toJSON(JSON::ObjectWriter& w) const {
  w.set("deviceId", deviceId);
  w.set("locationId", locationId);
}

SwitchLocation SwitchLocation::fromJSON(const JSON::ObjectReader& r) {
  return SwitchLocation{r.required<std::string>("locationId")};
}

void SwitchLocation::toJSON(JSON::ObjectWriter& w) const { w.set("locationId", locationId); }

Operation Operation::fromJSON(const JSON::ObjectReader& r) {
  return Operation{r.required<std::string>("id"), r.required<std::string>("status"),
                   r.optional<std::string>("connectionId"), r.optional<std::string>("errorCode"),
                   r.required<std::string>("statusUrl")};
}

void Operation::toJSON(JSON::ObjectWriter& w) const {
  w.set("id", id);
  w.set("status", status);
  w.set("connectionId", connectionId);
  w.set("errorCode", errorCode);
  w.set("statusUrl", statusUrl);
}

AuthSession AuthSession::fromJSON(const JSON::ObjectReader& r) {
  return AuthSession{r.required<std::string>("id"), r.required<bool>("current")};
}

}  // namespace vz

// Mixes one hash per field into a single seed, in member order. Every field that operator==
// compares takes part, so equal locations hash equally. An absent region mixes 0 and a present one
// its string hash plus one; the booleans mix as 0 or 1.
std::size_t std::hash<vz::Location>::operator()(const vz::Location& location) const noexcept {
  std::size_t seed = 0;
  const auto mix = [&seed](std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  mix(std::hash<std::string>()(location.id));
  mix(std::hash<std::string>()(location.name));
  mix(location.region ? std::hash<std::string>()(*location.region) + 1 : 0);
  mix(location.allowed);
  mix(location.available);
  return seed;
}
