// HTTP pieces shared by the simulated service's areas: the reply a handler returns, the
// `Problem` error body, form and query coding, and HTML escaping.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vz::sim {

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply json(int status, const nlohmann::json& body);
  static Reply html(int status, const std::string& title, const std::string& bodyHtml);
  static Reply redirect(const std::string& location);
  static Reply empty(int status);
};

// The API's error reply: {"code", "detail", "status", "requestId"} as application/problem+json.
Reply problemReply(int status, const std::string& code, const std::string& detail,
                   const std::string& requestId);

// application/x-www-form-urlencoded: "+" is a space, "%XX" a byte. A repeated name keeps its
// first value. Returns nothing for a malformed escape.
std::optional<std::map<std::string, std::string>> parseForm(const std::string& body);
// Percent-encodes everything but ASCII letters, digits and "-._~".
std::string urlEncode(const std::string& text);
std::string htmlEscape(const std::string& text);
// `text` with every byte that is not part of well-formed UTF-8 written as \xHH, so that
// whatever a client sent can be logged and served as JSON.
std::string printable(const std::string& text);
// Whether `text` is well-formed UTF-8.
bool isUtf8(const std::string& text);
// The number of user-perceived characters (extended grapheme clusters) of UTF-8 `text`.
size_t graphemeCount(const std::string& text);
// JSON text of `value`; a string that is not UTF-8 gets U+FFFD in place of its bad bytes
// rather than failing the reply.
std::string dumpJson(const nlohmann::json& value);

}  // namespace vz::sim
