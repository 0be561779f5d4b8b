/*
 * Reads and writes the session records as JSON. SavedLogin and Credentials go through the object
 * reader and writer key by key, with the optional fields read as optionals. The token reply is
 * parsed by hand from the raw body, so a member holding JSON null counts as absent and
 * "expires_in" must be a JSON number.
 */
#include "app/auth/credentials.h"

#include <string_view>

namespace vz {
namespace {

// Returns null both for a missing key and for an explicit null, so callers treat the two alike:
// {"id_token": null} leaves idToken empty, and {"access_token": null} fails as missing.
const JSON::Value* member(const JSON::Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string requiredString(const JSON::Value& object, std::string_view key) {
  const JSON::Value* value = member(object, key);
  if (value == nullptr)
    throw JSONDecodingError("missing required field \"" + std::string(key) + "\"");
  return JSON::decodeValue<std::string>(*value, std::string(key));
}

}  // namespace

SavedLogin SavedLogin::fromJSON(const JSON::ObjectReader& r) {
  return {r.required<std::string>("username"), r.required<std::string>("password")};
}

void SavedLogin::toJSON(JSON::ObjectWriter& w) const {
  w.set("username", username);
  w.set("password", password);
}

Credentials Credentials::fromJSON(const JSON::ObjectReader& r) {
  return {r.required<std::string>("subject"),     r.optional<std::string>("sessionID"),
          r.required<std::string>("accessToken"), r.required<std::string>("refreshToken"),
          r.required<std::string>("idToken"),     r.required<Date>("expiresAt"),
          r.optional<bool>("browserSession"),     r.optional<SavedLogin>("savedLogin")};
}

void Credentials::toJSON(JSON::ObjectWriter& w) const {
  w.set("subject", subject);
  w.set("sessionID", sessionID);
  w.set("accessToken", accessToken);
  w.set("refreshToken", refreshToken);
  w.set("idToken", idToken);
  w.set("expiresAt", expiresAt);
  w.set("browserSession", browserSession);
  w.set("savedLogin", savedLogin);
}

TokenResponse TokenResponse::decode(const Bytes& body) {
  const JSON::Value object = JSON::Decoder::parse(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  // An empty path marks the top-level value, as for a reply that is a JSON array.
  if (!object.is_object()) JSON::throwTypeMismatch("", "an object");
  TokenResponse reply;
  reply.accessToken = requiredString(object, "access_token");
  reply.refreshToken = requiredString(object, "refresh_token");
  if (const JSON::Value* idToken = member(object, "id_token")) {
    reply.idToken = JSON::decodeValue<std::string>(*idToken, "id_token");
  }
  // Read here rather than through requiredString because it must be a number: "3600" as a string
  // is a type mismatch, while 3599.5 is kept as a double.
  const JSON::Value* expiresIn = member(object, "expires_in");
  if (expiresIn == nullptr) throw JSONDecodingError("missing required field \"expires_in\"");
  if (!expiresIn->is_number()) JSON::throwTypeMismatch("expires_in", "a number");
  reply.expiresIn = expiresIn->get<double>();
  return reply;
}

}  // namespace vz
