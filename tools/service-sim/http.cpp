#include "tools/service-sim/http.h"

#include <cctype>

namespace vz::sim {

Reply Reply::json(int status, const nlohmann::json& body) {
  return {status, "application/json", body.dump(), {}};
}

Reply Reply::html(int status, const std::string& title, const std::string& bodyHtml) {
  return {status,
          "text/html; charset=utf-8",
          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
              "</title></head><body><h1>" + htmlEscape(title) + "</h1>" + bodyHtml +
              "</body></html>",
          {}};
}

Reply Reply::redirect(const std::string& location) {
  return {302, "text/plain", "", {{"Location", location}}};
}

Reply Reply::empty(int status) { return {status, "", "", {}}; }

Reply problemReply(int status, const std::string& code, const std::string& detail,
                   const std::string& requestId) {
  const nlohmann::json body = {
      {"code", code}, {"detail", detail}, {"status", status}, {"requestId", requestId}};
  return {status, "application/problem+json", body.dump(), {}};
}

std::optional<std::map<std::string, std::string>> parseForm(const std::string& body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    const size_t eq = pair.find('=');
    std::string parts[2] = {pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1)};
    for (std::string& part : parts) {
      std::string decoded;
      for (size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '+') {
          decoded += ' ';
        } else if (part[i] == '%') {
          if (i + 2 >= part.size() || !std::isxdigit(static_cast<unsigned char>(part[i + 1])) ||
              !std::isxdigit(static_cast<unsigned char>(part[i + 2]))) {
            return std::nullopt;
          }
          decoded += static_cast<char>(std::stoi(part.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          decoded += part[i];
        }
      }
      part = decoded;
    }
    if (!pair.empty()) fields.emplace(parts[0], parts[1]);
    start = end + 1;
  }
  return fields;
}

std::string urlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string htmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vz::sim
