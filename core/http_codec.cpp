#include "core/http_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "core/client_error.h"
#include "core/url_policy.h"

namespace vz {
namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";

[[noreturn]] void refuse() { throw ClientError(ClientError::invalidResponse); }

bool isASCIILetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/// Offset of the first `needle` in [from, size) of `data`, if any.
std::optional<std::size_t> find(std::span<const std::uint8_t> data, std::size_t from,
                                std::string_view needle) {
  if (from >= data.size()) return std::nullopt;
  const void* hit = ::memmem(data.data() + from, data.size() - from, needle.data(), needle.size());
  if (hit == nullptr) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data.data());
}

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

/// The code point of the valid UTF-8 sequence that starts at `p` and its length.
std::pair<char32_t, std::size_t> decodeCodePoint(const unsigned char* p) {
  if (p[0] < 0x80) return {p[0], 1};
  if (p[0] < 0xE0) return {char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F), 2};
  if (p[0] < 0xF0)
    return {char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
  return {char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
              (p[3] & 0x3F),
          4};
}

/// Horizontal tab and the Unicode space separators (general category Zs).
bool isWhiteSpace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

/// Trims white space from both ends of valid UTF-8 text.
std::string_view trimWhiteSpace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = decodeCodePoint(bytes + begin);
    if (!isWhiteSpace(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (bytes[start] & 0xC0) == 0x80) --start;
    if (!isWhiteSpace(decodeCodePoint(bytes + start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool equalsLowercased(std::string_view text, std::string_view lowercase) {
  return std::equal(text.begin(), text.end(), lowercase.begin(), lowercase.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

/// Fields the serialiser writes itself or never sends; a request's own copy is dropped.
bool isReservedRequestField(std::string_view name) {
  return equalsLowercased(name, "host") || equalsLowercased(name, "connection") ||
         equalsLowercased(name, "accept-encoding") || equalsLowercased(name, "content-length") ||
         equalsLowercased(name, "transfer-encoding");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Status line of the usual form: "HTTP/1.x", a space, three digits, then either nothing or a
/// space and a reason phrase. Returns the status code.
std::optional<int> parseStatusLine(std::string_view line) {
  constexpr std::string_view kVersion = "HTTP/1.";
  if (line.size() < kVersion.size() + 5 || !line.starts_with(kVersion)) return std::nullopt;
  line.remove_prefix(kVersion.size());
  if (!isDigit(line[0]) || line[1] != ' ') return std::nullopt;
  if (!isDigit(line[2]) || !isDigit(line[3]) || !isDigit(line[4])) return std::nullopt;
  const int status = (line[2] - '0') * 100 + (line[3] - '0') * 10 + (line[4] - '0');
  line.remove_prefix(5);
  if (!line.empty()) {
    if (line[0] != ' ') return std::nullopt;
    // The reason phrase is free text, but never a control character other than a tab.
    for (const char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7F) return std::nullopt;
    }
  }
  return status;
}

/// A decimal integer with an optional sign, as the platform's integer parse reads it.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    const int digit = c - '0';
    // Accumulating negatively reaches the int64 minimum as well.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

int hexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The size of one chunk-size line (chunk extensions ignored), or a refusal. Raw pointers keep
/// the per-chunk cost low in unoptimised builds too.
std::uint64_t parseChunkSize(const std::uint8_t* line, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (line[i] >= 0x80) refuse();
  }
  // The size is the first non-empty run without ";"; leading ";" are skipped.
  std::size_t begin = 0;
  while (begin < length && line[begin] == ';') ++begin;
  std::size_t end = begin;
  while (end < length && line[end] != ';') ++end;
  if (begin == end) refuse();
  std::uint64_t size = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const int digit = hexDigit(line[i]);
    if (digit < 0) refuse();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (size > (kMax - static_cast<std::uint64_t>(digit)) / 16) refuse();
    size = size * 16 + static_cast<std::uint64_t>(digit);
  }
  return size;
}

}  // namespace

Bytes serializeRequest(const URLRequest& request) {
  if (!URLPolicy::allows(request)) throw ClientError(ClientError::invalidIdentity);
  if (!request.url || !request.url->host()) throw ClientError(ClientError::invalidIdentity);
  const URL& url = *request.url;

  std::string head = request.method ? *request.method : "GET";
  head += ' ';
  head += url.percentEncodedPath().empty() ? "/" : url.percentEncodedPath();
  if (url.query()) head += "?" + *url.query();
  head += " HTTP/1.1\r\nHost: " + *url.host() +
          "\r\nConnection: close\r\nAccept-Encoding: identity\r\n";

  for (const auto& [name, value] : request.headerFields) {
    // An empty name would put a line without a field name on the wire.
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](char c) { return isASCIILetterOrDigit(c) || c == '-'; })) {
      refuse();
    }
    if (value.find_first_of("\r\n") != std::string::npos) refuse();
    if (isReservedRequestField(name)) continue;
    head += name + ": " + value + "\r\n";
  }
  const std::size_t bodySize = request.body ? request.body->size() : 0;
  head += "Content-Length: " + std::to_string(bodySize) + "\r\n\r\n";

  Bytes bytes;
  bytes.reserve(head.size() + bodySize);
  bytes.assign(head.begin(), head.end());
  if (request.body) bytes.insert(bytes.end(), request.body->begin(), request.body->end());
  return bytes;
}

Bytes decodeChunked(std::span<const std::uint8_t> data) {
  const std::uint8_t* bytes = data.data();
  const std::size_t total = data.size();
  // Sized once and filled by plain copies: the decoded body is never longer than the data.
  Bytes output(std::min(total, kMaxResponseBodyBytes));
  std::size_t written = 0;
  std::size_t pos = 0;
  for (;;) {
    if (pos >= total) refuse();

    // A size line longer than the limit is refused either way, so the search stops there.
    const std::size_t window = std::min(total - pos, kMaxChunkSizeLineBytes + kCRLF.size());
    const auto lineEnd = find(data.first(pos + window), pos, kCRLF);
    if (!lineEnd) refuse();
    const std::uint64_t size = parseChunkSize(bytes + pos, *lineEnd - pos);
    if (size > kMaxResponseBodyBytes - written) refuse();

    const std::size_t dataStart = *lineEnd + kCRLF.size();
    const std::size_t remaining = total - dataStart;
    if (size == 0) {
      const bool bare = remaining == 2 && bytes[dataStart] == '\r' && bytes[dataStart + 1] == '\n';
      if (!bare) {
        // Trailer fields: skipped, but their section must end with the blank line and the data.
        if (remaining > kMaxChunkTrailerBytes) refuse();
        const auto blank = find(data, dataStart, kBlankLine);
        if (!blank || *blank + kBlankLine.size() != total) refuse();
      }
      output.resize(written);
      return output;
    }
    if (remaining < size + kCRLF.size()) refuse();
    const std::size_t dataEnd = dataStart + size;
    if (bytes[dataEnd] != '\r' || bytes[dataEnd + 1] != '\n') refuse();
    std::memcpy(output.data() + written, bytes + dataStart, size);
    written += size;
    pos = dataEnd + kCRLF.size();
  }
}

HTTPResponse parseResponse(std::span<const std::uint8_t> received, StreamEnd end) {
  // A header block over the limit is refused either way, so the search stops there.
  const auto headerEnd =
      find(received.first(std::min(received.size(), kMaxResponseHeaderBytes + kBlankLine.size())),
           0, kBlankLine);
  if (!headerEnd) refuse();
  if (*headerEnd > kMaxResponseHeaderBytes) refuse();
  const std::string_view header(reinterpret_cast<const char*>(received.data()), *headerEnd);
  if (!isValidUTF8(header)) refuse();

  const std::size_t statusEnd = std::min(header.find(kCRLF), header.size());
  const auto status = parseStatusLine(header.substr(0, statusEnd));
  if (!status || *status < 200 || *status > 599) refuse();

  // Only three fields steer the parse; every line is still checked.
  std::vector<std::string_view> contentEncoding;
  std::vector<std::string_view> transferEncoding;
  std::vector<std::string_view> contentLength;
  std::size_t lineStart = statusEnd;
  while (lineStart < header.size()) {
    lineStart += kCRLF.size();
    const std::size_t lineEnd = std::min(header.find(kCRLF, lineStart), header.size());
    const std::string_view line = header.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd;

    const std::size_t colon = line.find(':');
    // A line starting with white space would fold into the previous one: refused.
    if (colon == std::string_view::npos || line.starts_with(' ') || line.starts_with('\t')) {
      refuse();
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimWhiteSpace(line.substr(colon + 1));
    if (equalsLowercased(name, "content-encoding")) {
      contentEncoding.push_back(value);
    } else if (equalsLowercased(name, "transfer-encoding")) {
      transferEncoding.push_back(value);
    } else if (equalsLowercased(name, "content-length")) {
      contentLength.push_back(value);
    }
  }

  if (!contentEncoding.empty() &&
      (contentEncoding.size() != 1 || contentEncoding.front() != "identity")) {
    refuse();
  }

  const auto rawBody = received.subspan(*headerEnd + kBlankLine.size());
  Bytes body;
  if (!transferEncoding.empty()) {
    if (transferEncoding.size() != 1 || !equalsLowercased(transferEncoding.front(), "chunked")) {
      refuse();
    }
    if (!contentLength.empty()) refuse();
    body = decodeChunked(rawBody);
  } else if (!contentLength.empty()) {
    if (contentLength.size() != 1) refuse();
    const auto length = parseDecimal(contentLength.front());
    if (!length || *length < 0 || static_cast<std::uint64_t>(*length) != rawBody.size()) refuse();
    if (rawBody.size() > kMaxResponseBodyBytes) refuse();
    body.assign(rawBody.begin(), rawBody.end());
  } else {
    // Only a close_notify proves that the close is the server's and the body is whole.
    const bool bodyless = (*status == 204 || *status == 304) && rawBody.empty();
    if (end == StreamEnd::bareClose && !bodyless) refuse();
    if (rawBody.size() > kMaxResponseBodyBytes) refuse();
    body.assign(rawBody.begin(), rawBody.end());
  }
  if (body.size() > kMaxResponseBodyBytes) refuse();
  return {std::move(body), *status};
}

}  // namespace vz
