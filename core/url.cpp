/*
 * Parses an absolute URL by taking components off the text in a fixed order. First comes the
 * scheme up to the first colon, then the fragment at the first "#", then the query at the first
 * "?" of what remains. Next, an optional "//" authority is split into user information, host and
 * port, and whatever is left is the path. Each component is checked against the RFC 3986 character
 * classes by isValidComponent and stored exactly as written; only path() decodes, through
 * percentDecode, when it is asked.
 */
#include "core/url.h"

namespace vz {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only called on characters that passed isHex, so the last branch covers 'A' to 'F'.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// True when every character of `text` is unreserved, a sub-delimiter, one of `extra`, or part
// of a well-formed percent escape.
bool isValidComponent(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A "%" needs two hex digits after it. "%2F" passes and both digits are skipped; "%2" at the
      // end or "%zz" fails the whole component.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// The port of an authority: none when empty, -1 when not a decimal number in 0...65535.
std::optional<int> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!isDigit(c)) return -1;
    value = value * 10 + (c - '0');
    // Stopping as soon as the value passes 65535 keeps a long digit run from overflowing `value`.
    // "443" and "0443" both give 443, while "65536" and "44a" give -1.
    if (value > 65535) return -1;
  }
  return value;
}

}  // namespace

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape is decoded only when both hex digits follow. "%41" becomes "A", while "%4" at the
    // end and "%G1" are copied unchanged; "%00" yields a NUL byte.
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string URL::path() const { return percentDecode(path_); }

std::optional<URL> URL::parse(std::string_view text) {
  URL url;
  url.text_ = std::string(text);

  // scheme ":"
  const auto colon = text.find(':');
  // Text without a colon, or whose first character is not a letter, is a relative reference and is
  // refused. "a/b:c" is refused by the loop below, because "/" cannot appear in a scheme.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  url.scheme_ = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // "#" fragment, then "?" query: the first "#" ends everything before it.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    const auto fragment = rest.substr(hash + 1);
    if (!isValidComponent(fragment, ":@/?")) return std::nullopt;
    url.fragment_ = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    const auto query = rest.substr(question + 1);
    if (!isValidComponent(query, ":@/?")) return std::nullopt;
    url.query_ = std::string(query);
    rest = rest.substr(0, question);
  }

  // "//" authority, then the path.
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // User information is split at the first "@" and then at its first ":", so the password may
    // itself contain ":". A second "@" stays in the host and fails its check.
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      if (!isValidComponent(userinfo, ":")) return std::nullopt;
      const auto split = userinfo.find(':');
      url.user_ = std::string(userinfo.substr(0, split));
      if (split != std::string_view::npos) url.password_ = std::string(userinfo.substr(split + 1));
      authority = authority.substr(at + 1);
    }

    std::string_view host;
    std::string_view portText;
    bool hasPort = false;
    // A bracketed IP literal may contain only hex digits, ":" and ".", and it keeps its brackets
    // in host_. After the "]" only ":port" or nothing is allowed.
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      for (char c : host.substr(1, host.size() - 2)) {
        if (!isHex(c) && c != ':' && c != '.') return std::nullopt;
      }
      const auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        hasPort = true;
        portText = after.substr(1);
      }
    } else {
      // For a plain host the first ":" starts the port, so any further ":" ends up in portText and
      // parsePort rejects it.
      const auto portColon = authority.find(':');
      host = authority.substr(0, portColon);
      if (portColon != std::string_view::npos) {
        hasPort = true;
        portText = authority.substr(portColon + 1);
      }
      if (!isValidComponent(host, "")) return std::nullopt;
    }
    if (hasPort) {
      const auto port = parsePort(portText);
      // An empty port ("host:") parses to none and is stored as none; only -1 refuses the URL.
      if (port == -1) return std::nullopt;
      url.port_ = port;
    }
    if (!host.empty()) url.host_ = std::string(host);
  }

  // The path may contain ":" and "@", but not "?" or "#", which were removed earlier.
  if (!isValidComponent(rest, ":@/")) return std::nullopt;
  url.path_ = std::string(rest);
  return url;
}

}  // namespace vz
