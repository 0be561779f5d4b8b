// The records of a sign-in session: the tokens the session holds (`Credentials`), the remembered
// password login inside them (`SavedLogin`) and the identity server's token reply
// (`TokenResponse`).
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/types.h"

namespace vz {

/// The e-mail (trimmed) and password (as typed) of a remembered password sign-in.
struct SavedLogin {
  std::string username;
  std::string password;

  static SavedLogin fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const SavedLogin&, const SavedLogin&) = default;
};

/// The signed-in session, kept in memory and, when remembered, as JSON under the secret-store
/// account "credentials". Keys equal the field names; absent optionals are left out.
struct Credentials {
  /// The verified ID token's "sub".
  std::string subject;
  /// The verified ID token's "sid" at sign-in.
  std::optional<std::string> sessionID;
  std::string accessToken;
  std::string refreshToken;
  /// The last verified ID token, the hint of the end-session address.
  std::string idToken;
  /// When the access token expires.
  Date expiresAt;
  /// True after a browser sign-in, false after a password sign-in; absent counts as a browser
  /// session.
  std::optional<bool> browserSession;
  /// Present only when the user chose to be remembered at a password sign-in.
  std::optional<SavedLogin> savedLogin;

  static Credentials fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

/// The token endpoint's reply; other members ("token_type", "scope", ...) are ignored.
struct TokenResponse {
  std::string accessToken;             // "access_token"
  std::string refreshToken;            // "refresh_token"
  std::optional<std::string> idToken;  // "id_token"
  double expiresIn = 0;                // "expires_in", seconds

  /// Reads a token reply. Malformed JSON, a missing required member or a member of the wrong
  /// JSON type throws `JSONDecodingError` naming the member, never its value.
  static TokenResponse decode(const Bytes& body);
};

}  // namespace vz
