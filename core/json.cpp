/*
 * Provides the JSON layer's date and base64 codecs and thin wrappers that turn the JSON library's
 * exceptions into JSONDecodingError or JSONEncodingError. Dates are read in the fixed form
 * YYYY-MM-DDThh:mm:ss with an optional fraction and a required "Z" or ±hh:mm, and are written back
 * as whole-second UTC; decodeDate converts a date member in one step. Base64 uses the standard
 * alphabet with padding, and JOSE's base64url decoding reuses decodeBase64. memberPath and
 * throwTypeMismatch build the dotted field path that decoding errors name, which ObjectReader
 * carries.
 */
#include "core/json.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "core/client_error.h"

namespace vz::JSON {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a standard base64 letter to its 6-bit value; "=" and any other character give -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Reads exactly `count` decimal digits at `pos`; none when any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Checked first so a short text yields none rather than reading past its end.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool charAt(std::string_view text, std::size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

}  // namespace

std::optional<Date> parseDate(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDThh:mm:ss
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !charAt(text, 4, '-') ||
      !charAt(text, 7, '-') || !charAt(text, 10, 'T') || !charAt(text, 13, ':') ||
      !charAt(text, 16, ':')) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                            std::chrono::day(*day)};
  // year_month_day::ok rejects impossible days such as a 30th of February; a leap second (second
  // 60) is refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t fractionNanos = 0;
  if (charAt(text, pos, '.')) {
    ++pos;
    const auto start = pos;
    // Each fraction digit is weighted one decimal place lower: ".25" gives 200,000,000 +
    // 50,000,000 nanoseconds; from the tenth digit on the scale is 0, so longer fractions are
    // accepted but their extra digits ignored.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fractionNanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  std::int64_t offsetSeconds = 0;
  if (charAt(text, pos, 'Z')) {
    ++pos;
  } else if (charAt(text, pos, '+') || charAt(text, pos, '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    const auto offsetHours = digits(text, pos + 1, 2);
    const auto offsetMinutes = digits(text, pos + 4, 2);
    if (!offsetHours || !offsetMinutes || !charAt(text, pos + 3, ':') || *offsetHours > 23 ||
        *offsetMinutes > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below to reach UTC: a local 12:00:00 at "+02:30" has offsetSeconds
    // 9000 and becomes 09:30:00.
    offsetSeconds = sign * (*offsetHours * 3600 + *offsetMinutes * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone designator, such as a second "Z", makes the text invalid.
  if (pos != text.size()) return std::nullopt;

  const std::int64_t seconds = sys_days(date).time_since_epoch().count() * 86400 + *hour * 3600 +
                               *minute * 60 + *second - offsetSeconds;
  // A Date counts nanoseconds in 64 bits (about 1677 to 2262); refuse what it cannot hold.
  constexpr std::int64_t kLimit =
      duration_cast<std::chrono::seconds>(Date::duration::max()).count() - 1;
  // The limit is one second under the Date maximum, so adding the fraction, always below one
  // second, afterwards cannot overflow.
  if (seconds >= kLimit || seconds <= -kLimit) return std::nullopt;
  return Date(std::chrono::seconds(seconds)) + nanoseconds(fractionNanos);
}

std::string formatDate(Date date) {
  using namespace std::chrono;
  // floor rather than truncation keeps instants before the epoch on the correct day; the fraction
  // of a second is dropped and the result is always written as UTC with "Z".
  const auto secondsSinceEpoch = floor<seconds>(date);
  const auto dayPoint = floor<days>(secondsSinceEpoch);
  const year_month_day ymd(dayPoint);
  const hh_mm_ss time(secondsSinceEpoch - dayPoint);
  std::array<char, 32> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return buffer.data();
}

Date decodeDate(const Value& value, const std::string& path) {
  if (!value.is_string()) throwTypeMismatch(path, "a date string");
  const auto date = parseDate(value.get_ref<const std::string&>());
  // A non-string is a JSONDecodingError naming the path, but a malformed date string is a
  // ClientError invalidResponse.
  if (!date) throw ClientError(ClientError::invalidResponse);
  return *date;
}

std::string encodeBase64(const Bytes& bytes) {
  std::string out;
  // Four characters per started triple: 4 bytes reserve (4 + 2) / 3 * 4 = 8, one full group and
  // one padded group.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  if (const auto left = bytes.size() - i; left > 0) {
    // One leftover byte gives two letters and "==", two leftover bytes give three letters and "=".
    const std::uint32_t n = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += left == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Bytes> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Only the last two characters may be "=", and a "=" second to last needs one last; any other
  // "=" fails below as a non-alphabet letter.
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') {
    if (padding == 0) return std::nullopt;  // "=" followed by data
    ++padding;
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  const auto dataLength = text.size() - padding;
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLength; ++i) {
    const int v = base64Value(text[i]);
    if (v < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Emits a byte whenever eight bits are gathered: "AB==" holds 12 bits and yields one byte, and
    // the 4 leftover bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  return out;
}

std::string memberPath(const std::string& path, std::string_view key) {
  // Joins with a dot: path "a" and key "b" give "a.b"; the top-level value has the empty path,
  // which error messages call "the document".
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

void throwTypeMismatch(const std::string& path, std::string_view expected) {
  const std::string where = path.empty() ? "the document" : "field \"" + path + "\"";
  throw JSONDecodingError(where + " is not " + std::string(expected));
}

ObjectReader::ObjectReader(const Value& value, std::string path)
    : object_(value), path_(std::move(path)) {
  // Throws at construction, so a reader only ever wraps an object.
  if (!value.is_object()) throwTypeMismatch(path_, "an object");
}

Value Decoder::parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const Value::parse_error& error) {
    // Only the byte offset is reported, never any of the text.
    throw JSONDecodingError("malformed JSON at byte " + std::to_string(error.byte));
  } catch (const Value::exception&) {
    // A number too large for a double is refused while parsing, with an error of another kind.
    throw JSONDecodingError("malformed JSON: a number is out of range");
  }
}

std::string Encoder::dump(const Value& value) {
  try {
    return value.dump();
  } catch (const Value::type_error&) {
    throw JSONEncodingError("a string to be written as JSON is not valid UTF-8");
  }
}

}  // namespace vz::JSON
