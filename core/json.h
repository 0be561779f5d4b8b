// The one JSON coding of the client: API bodies, stored records and provider messages are all
// written by `JSON::makeEncoder` and read by `JSON::makeDecoder`, so every reader accepts every
// writer's output.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/types.h"
#include "core/url.h"

namespace vz {

/// A text that cannot be read as the requested value: malformed JSON, or a required field that
/// is missing, null or of the wrong type. The message names the field, never its value.
class JSONDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A value that cannot be written as JSON (a string that is not UTF-8).
class JSONEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace JSON {

using Value = nlohmann::json;

class ObjectReader;
class ObjectWriter;

/// A record codes itself field by field: `static T fromJSON(const ObjectReader&)`.
template <class T>
concept Decodable = requires(const ObjectReader& r) {
  { T::fromJSON(r) } -> std::same_as<T>;
};

/// A record that can also be written: `void toJSON(ObjectWriter&) const`.
template <class T>
concept Encodable = requires(const T& t, ObjectWriter& w) {
  t.toJSON(w);
};

/// Parses an RFC 3339 date-time: with fractional seconds (kept to the nanosecond) or without,
/// "T" between date and time, and "Z" or a "+hh:mm"/"-hh:mm" offset. None for anything else,
/// including instants outside what a `Date` can hold.
std::optional<Date> parseDate(std::string_view text);

/// Writes `date` as "YYYY-MM-DDThh:mm:ssZ" in UTC; a sub-second part is dropped (rounded down).
std::string formatDate(Date date);

/// Reads a date value: a non-string fails with `JSONDecodingError` naming `path`, a string that
/// `parseDate` refuses throws `ClientError::invalidResponse`.
Date decodeDate(const Value& value, const std::string& path = {});

/// Standard Base64 with padding.
std::string encodeBase64(const Bytes& bytes);

/// Strict standard Base64: length a multiple of four, padding only at the end, no whitespace or
/// other characters. None when the text breaks any of these.
std::optional<Bytes> decodeBase64(std::string_view text);

/// The path of a member below `path`, as decoding errors name it ("configuration.mtu").
std::string memberPath(const std::string& path, std::string_view key);

/// Throws the decoding error for a value at `path` that is not `expected`.
[[noreturn]] void throwTypeMismatch(const std::string& path, std::string_view expected);

/// Reads one JSON value as `T`: string, bool, std::int64_t, std::uint64_t, Date, URL, Bytes
/// (Base64), std::vector<...>, std::map<std::string, std::string> or a `Decodable` record.
template <class T>
T decodeValue(const Value& value, const std::string& path);

/// Writes one value as JSON; the same types as `decodeValue`.
template <class T>
Value encodeValue(const T& value);

/// Read access to the members of one JSON object. Unknown keys are ignored.
class ObjectReader {
 public:
  /// Throws `JSONDecodingError` when `value` is not an object.
  ObjectReader(const Value& value, std::string path);

  /// A required member; missing, null or mistyped throws `JSONDecodingError` naming the field.
  template <class T>
  T required(std::string_view key) const {
    const auto path = memberPath(path_, key);
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) {
      throw JSONDecodingError("missing required field \"" + path + "\"");
    }
    return decodeValue<T>(*it, path);
  }

  /// An optional member; missing and null both read as none, a mistyped value throws.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    return decodeValue<T>(*it, memberPath(path_, key));
  }

 private:
  const Value& object_;
  std::string path_;
};

/// Builds one JSON object; keys come out sorted whatever the order of the `set` calls.
class ObjectWriter {
 public:
  template <class T>
  void set(std::string_view key, const T& value) {
    object_[std::string(key)] = encodeValue(value);
  }

  /// An absent optional leaves the key out (never written as null).
  template <class T>
  void set(std::string_view key, const std::optional<T>& value) {
    if (value) set(key, *value);
  }

  Value take() && { return std::move(object_); }

 private:
  Value object_ = Value::object();
};

template <class T>
T decodeValue(const Value& value, const std::string& path) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) throwTypeMismatch(path, "a string");
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) throwTypeMismatch(path, "a boolean");
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throwTypeMismatch(path, "a 64-bit integer");
      return static_cast<std::int64_t>(u);
    }
    if (!value.is_number_integer()) throwTypeMismatch(path, "an integer");
    return value.get<std::int64_t>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0) {
      throwTypeMismatch(path, "an unsigned integer");
    }
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else if constexpr (std::is_same_v<T, Date>) {
    return decodeDate(value, path);
  } else if constexpr (std::is_same_v<T, URL>) {
    if (!value.is_string()) throwTypeMismatch(path, "a URL string");
    auto url = URL::parse(value.get_ref<const std::string&>());
    if (!url) throw JSONDecodingError("field \"" + path + "\" is not an absolute URL");
    return *std::move(url);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!value.is_string()) throwTypeMismatch(path, "a Base64 string");
    auto bytes = decodeBase64(value.get_ref<const std::string&>());
    if (!bytes) throw JSONDecodingError("field \"" + path + "\" is not valid Base64");
    return *std::move(bytes);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!value.is_object()) throwTypeMismatch(path, "an object");
    T out;
    for (const auto& [key, member] : value.items()) {
      out.emplace(key, decodeValue<std::string>(member, memberPath(path, key)));
    }
    return out;
  } else if constexpr (Decodable<T>) {
    return T::fromJSON(ObjectReader(value, path));
  } else {
    // std::vector<E>
    using Element = typename T::value_type;
    if (!value.is_array()) throwTypeMismatch(path, "an array");
    T out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      out.push_back(decodeValue<Element>(value[i], path + "[" + std::to_string(i) + "]"));
    }
    return out;
  }
}

template <class T>
Value encodeValue(const T& value) {
  if constexpr (std::is_same_v<T, Date>) {
    return formatDate(value);
  } else if constexpr (std::is_same_v<T, URL>) {
    return value.absoluteString();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return encodeBase64(value);
  } else if constexpr (Encodable<T>) {
    ObjectWriter writer;
    value.toJSON(writer);
    return std::move(writer).take();
  } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string> &&
                       !std::is_same_v<T, std::map<std::string, std::string>>) {
    Value array = Value::array();
    for (const auto& element : value) array.push_back(encodeValue(element));
    return array;
  } else {
    return Value(value);
  }
}

/// Reads records from JSON text with the client's date rule. Holds no state.
class Decoder {
 public:
  /// Parses `text` and reads it as `T`; malformed JSON or a bad field throws
  /// `JSONDecodingError`, an unreadable date `ClientError::invalidResponse`.
  template <class T>
  T decode(std::string_view text) const {
    return decodeValue<T>(parse(text), std::string());
  }
  template <class T>
  T decode(const Bytes& data) const {
    return decode<T>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }

  /// Parses JSON text; the error names only the byte offset, never the input.
  static Value parse(std::string_view text);
};

/// Writes records as compact JSON with sorted keys, whole-second UTC dates and Base64 bytes.
class Encoder {
 public:
  /// Throws `JSONEncodingError` for a string that is not UTF-8.
  template <class T>
  std::string encode(const T& value) const {
    return dump(encodeValue(value));
  }
  template <class T>
  Bytes encodeBytes(const T& value) const {
    const auto text = encode(value);
    return Bytes(text.begin(), text.end());
  }

  static std::string dump(const Value& value);
};

/// A fresh decoder (they are stateless; one per use keeps call sites like the platform's).
inline Decoder makeDecoder() { return Decoder(); }
/// A fresh encoder.
inline Encoder makeEncoder() { return Encoder(); }

}  // namespace JSON
}  // namespace vz
