// An absolute URL as the client's policy and transports see it: parsed once, never resolved
// against a base, never normalised, so that every comparison is made against the text as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vz {

/// An absolute URL (RFC 3986 syntax). Components keep the exact text of the input: no case
/// folding, no default-port removal, no dot-segment removal. Immutable once parsed.
class URL {
 public:
  /// Parses an absolute URL; none for a relative reference, a character outside RFC 3986, a
  /// malformed percent escape, a malformed authority or a port above 65535.
  static std::optional<URL> parse(std::string_view text);

  /// The text the URL was parsed from, unchanged.
  const std::string& absoluteString() const noexcept { return text_; }
  /// The scheme as written (not lower-cased).
  const std::string& scheme() const noexcept { return scheme_; }
  /// The user of the authority as written; present (possibly empty) whenever an "@" is there.
  const std::optional<std::string>& user() const noexcept { return user_; }
  /// The password as written; present whenever the user information holds a ":".
  const std::optional<std::string>& password() const noexcept { return password_; }
  /// The host as written (an IP literal keeps its brackets); none without authority or when empty.
  const std::optional<std::string>& host() const noexcept { return host_; }
  /// The port; none when not written or written empty ("host:").
  std::optional<int> port() const noexcept { return port_; }
  /// The path as written, percent escapes kept; may be empty.
  const std::string& percentEncodedPath() const noexcept { return path_; }
  /// The path with every percent escape decoded (a decoded "%2F" reads as "/").
  std::string path() const;
  /// The query as written (percent-encoded), without the "?"; an empty query ("...?") is present.
  const std::optional<std::string>& query() const noexcept { return query_; }
  /// The fragment as written, without the "#"; an empty fragment ("...#") is present.
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  friend bool operator==(const URL& a, const URL& b) noexcept { return a.text_ == b.text_; }

 private:
  URL() = default;

  std::string text_;
  std::string scheme_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

/// Decodes every "%XY" escape of `text`; escapes that are not two hex digits stay as written.
std::string percentDecode(std::string_view text);

}  // namespace vz
