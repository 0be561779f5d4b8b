/*
 * Turns a URL or request into a yes or no for the client's allow-list. isAPIURL and isIdentityURL
 * check the scheme, the exact host, the port, the absence of credentials and fragment, and the
 * decoded path's prefix and dot segments. allows builds on them and adds checks on the query, the
 * body size and an exact table of methods and paths. isIPv4Literal is a separate test for
 * canonical dotted-quad text.
 */
#include "core/url_policy.h"

#include <array>
#include <string>

#include "core/environment.h"

namespace vz {
namespace {

constexpr std::string_view kAPIPrefix = "/api/v1/";
constexpr std::string_view kIdentityPrefix = "/realms/tavixvpn/";

// HTTP clients resolve "." and ".." segments before sending, so such a path would reach a
// location other than the one the prefix test saw. Percent-encoded dots are decoded already.
bool hasDotSegment(std::string_view path) {
  // Example: "/api/v1/a/../admin" yields the segments "", "api", "v1", "a" and "..", so it returns
  // true; a trailing "/" only adds an empty segment.
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// Only an explicit 443 or no port passes; "host:" parses to no port and so passes too.
bool portAllowed(const URL& url) { return !url.port() || *url.port() == 443; }

bool isOneOf(std::string_view path, std::initializer_list<std::string_view> paths) {
  for (auto p : paths) {
    if (path == p) return true;
  }
  return false;
}

// Method and path are matched case-sensitively and exactly, so "get" or a trailing "/" is refused.
bool allowsIdentity(std::string_view method, std::string_view path) {
  if (method == "POST") return path == "/realms/tavixvpn/protocol/openid-connect/token";
  if (method == "GET") {
    return isOneOf(path, {"/realms/tavixvpn/.well-known/openid-configuration",
                          "/realms/tavixvpn/protocol/openid-connect/certs"});
  }
  return false;
}

bool allowsAPI(std::string_view method, std::string_view path) {
  // The GET prefixes accept any deeper path. A POST under a connection needs one of two suffixes,
  // and DELETE accepts anything under its two prefixes.
  if (method == "GET") {
    return isOneOf(path, {"/api/v1/identity", "/api/v1/devices", "/api/v1/me", "/api/v1/me/access",
                          "/api/v1/locations", "/api/v1/billing/subscription",
                          "/api/v1/me/auth-sessions"}) ||
           path.starts_with("/api/v1/operations/") || path.starts_with("/api/v1/vpn/connections/");
  }
  if (method == "POST") {
    return path == "/api/v1/vpn/connections" ||
           (path.starts_with("/api/v1/vpn/connections/") &&
            (path.ends_with("/renew") || path.ends_with("/switch-location")));
  }
  if (method == "DELETE") {
    return path.starts_with("/api/v1/vpn/connections/") ||
           path.starts_with("/api/v1/me/auth-sessions/");
  }
  return false;
}

}  // namespace

namespace URLPolicy {

bool isAPIURL(const URL& url) {
  if (url.scheme() != "https") return false;
  // The host is compared exactly, on the text as written with no case folding, and a URL without a
  // host never matches.
  if (url.host() != Environment::apiHost()) return false;
  if (!portAllowed(url)) return false;
  if (url.user() || url.password() || url.fragment()) return false;
  const auto path = url.path();
  if (!path.starts_with(kAPIPrefix)) return false;
  // This test runs on the decoded path, so "/api/v1/x%2Fadmin%2Fy" is caught as well.
  if (path.find("/admin/") != std::string::npos) return false;
  return !hasDotSegment(path);
}

bool isIdentityURL(const URL& url) {
  if (url.scheme() != "https") return false;
  if (url.host() != Environment::identityHost()) return false;
  if (!portAllowed(url)) return false;
  if (url.user() || url.password()) return false;
  const auto path = url.path();
  if (!path.starts_with(kIdentityPrefix)) return false;
  if (url.fragment()) return false;
  return !hasDotSegment(path);
}

bool allows(const URLRequest& request) {
  if (!request.url) return false;
  const URL& url = *request.url;
  // A query is refused outright unless the URL is an API URL, so identity calls can never carry
  // one.
  if (url.query() && !isAPIURL(url)) return false;
  // A body of exactly kMaxBodyBytes passes and one byte more is refused; no body and an empty body
  // both pass.
  if (request.body && request.body->size() > kMaxBodyBytes) return false;
  const std::string_view method = request.method ? std::string_view(*request.method) : "GET";
  const auto path = url.path();
  // The identity check runs first, so an identity URL is judged only by the identity table.
  if (isIdentityURL(url)) return allowsIdentity(method, path);
  if (isAPIURL(url)) return allowsAPI(method, path);
  return false;
}

}  // namespace URLPolicy

bool isIPv4Literal(std::string_view text) {
  int pieces = 0;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('.', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    const auto piece = text.substr(start, end - start);
    // Counting before parsing stops at a fifth part, so "1.2.3.4.5" is refused at its fifth piece.
    // "1.2.3" ends with three pieces and is refused by the final check.
    if (++pieces > 4) return false;
    if (piece.empty() || piece.size() > 3) return false;
    int value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    // "0" on its own is allowed but "01" is not; "256" passes the length test and is refused here.
    if (value > 255 || (piece.size() > 1 && piece.front() == '0')) return false;
    if (last) break;
    start = end + 1;
  }
  return pieces == 4;
}

}  // namespace vz
