/*
 * Builds the replies that handlers return and the text codings they need: JSON, HTML, redirect and
 * problem-style error replies, form decoding, percent-encoding, HTML escaping, and UTF-8 checking
 * and grapheme counting. Every JSON body goes through dumpJson, so a reply does not fail on a
 * string that is not UTF-8. The private utf8SequenceAt decoder is shared by printable, which
 * rewrites bad bytes as \xHH, and isUtf8, which rejects them. graphemeCount uses ICU instead. No
 * function here keeps state between calls.
 */
#include "tools/service-sim/http.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace vz::sim {

Reply Reply::json(int status, const nlohmann::json& body) {
  return {status, "application/json", dumpJson(body), {}};
}

// The title is escaped for both the <title> and the <h1>, but bodyHtml is inserted as it is, so
// callers must escape their own text in it first.
Reply Reply::html(int status, const std::string& title, const std::string& bodyHtml) {
  return {status,
          "text/html; charset=utf-8",
          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
              "</title></head><body><h1>" + htmlEscape(title) + "</h1>" + bodyHtml +
              "</body></html>",
          {}};
}

// A 302 with an empty body; the target goes out unchanged in the Location header.
Reply Reply::redirect(const std::string& location) {
  return {302, "text/plain", "", {{"Location", location}}};
}

// No content type is set, since there is no body.
Reply Reply::empty(int status) { return {status, "", "", {}}; }

Reply problemReply(int status, const std::string& code, const std::string& detail,
                   const std::string& requestId) {
  const nlohmann::json body = {
      {"code", code}, {"detail", detail}, {"status", status}, {"requestId", requestId}};
  return {status, "application/problem+json", dumpJson(body), {}};
}

// Splits on "&", then each pair on its first "=", and decodes the name and value alike. A pair
// without "=" gets an empty value. An empty pair, as in "a=1&&b=2" or after a trailing "&", is
// skipped. An empty body gives an empty map, not nothing.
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
          // Both hex digits must be present: for "%4" at the end, i + 2 equals the size, and the
          // whole form is refused rather than kept with a stray "%".
          if (i + 2 >= part.size() || !std::isxdigit(static_cast<unsigned char>(part[i + 1])) ||
              !std::isxdigit(static_cast<unsigned char>(part[i + 2]))) {
            return std::nullopt;
          }
          // "%41" gives stoi("41", 16) = 65, and i skips past the two digits.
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
    // Only unreserved characters pass through. A space (0x20) becomes "%20" from its high nibble 2
    // and low nibble 0, and each byte of a multi-byte UTF-8 character is encoded on its own.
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

// Escapes both quote kinds as well as the markup characters, so the result may go into element
// text or into a quoted attribute value.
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

namespace {

// The length of the well-formed UTF-8 sequence at `i`, or 0 when the byte there starts none.
size_t utf8SequenceAt(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  size_t length = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not well formed.
  if (i + length > text.size()) return 0;
  // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  // Each continuation byte then adds six bits. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9,
  // which is at least min 0x80, so the length is 2.
  uint32_t code = c & (0x3F >> (length - 1));
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string printable(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // A byte that starts no sequence is written as \xHH and the scan resumes at the next byte. A
  // lone C3 at the end becomes the four characters "\xC3", while valid sequences around it are
  // kept.
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8SequenceAt(text, i);
    if (length > 0) {
      out.append(text, i, length);
      i += length;
    } else {
      const auto c = static_cast<unsigned char>(text[i++]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool isUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8SequenceAt(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Counts the boundaries after the first that a root-locale character break iterator finds, so
// empty text gives 0. The text is converted by ICU's fromUTF8 before counting.
size_t graphemeCount(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU character breaks are unavailable");
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  it->setText(unicode);
  size_t count = 0;
  it->first();
  while (it->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

std::string dumpJson(const nlohmann::json& value) {
  // Compact output with no indent, and non-ASCII characters kept as they are rather than escaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vz::sim
