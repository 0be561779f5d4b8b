// The tunnel service's wire format as the service reads and writes it: one JSON object per
// line. Requests carry an id that their reply echoes; events carry none. Everything here works
// on outside input and throws `ProtocolError`, never anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/types.h"

namespace vz::tunnel {

/// Longest request line the service reads, without its newline.
inline constexpr std::size_t kMaxRequestLineBytes = 4 * 1024 * 1024;

/// Deepest nesting of arrays and objects a request may have.
inline constexpr int kMaxNesting = 32;

/// Error codes of error replies (the "error" member).
namespace ErrorCode {
inline constexpr char kMalformedRequest[] = "malformedRequest";
inline constexpr char kLineTooLong[] = "lineTooLong";
inline constexpr char kUnknownMethod[] = "unknownMethod";
inline constexpr char kInvalidArgument[] = "invalidArgument";
inline constexpr char kNotFound[] = "notFound";
inline constexpr char kConfigurationDisabled[] = "configurationDisabled";
inline constexpr char kTunnelActive[] = "tunnelActive";
inline constexpr char kNotActive[] = "notActive";
inline constexpr char kStorageFailed[] = "storageFailed";
inline constexpr char kBusy[] = "busy";
inline constexpr char kUnsupported[] = "unsupported";
inline constexpr char kPermissionDenied[] = "permissionDenied";
}  // namespace ErrorCode

/// A request the service cannot take. `id` is the request's id when the line had a usable one.
/// `fatal` marks lines after which the connection is closed (not JSON, not an object, too long).
class ProtocolError : public std::runtime_error {
 public:
  ProtocolError(std::string code, const std::string& message, std::optional<std::uint64_t> id,
                bool fatal = false)
      : std::runtime_error(message), code_(std::move(code)), id_(id), fatal_(fatal) {}
  const std::string& code() const noexcept { return code_; }
  std::optional<std::uint64_t> id() const noexcept { return id_; }
  bool fatal() const noexcept { return fatal_; }

 private:
  std::string code_;
  std::optional<std::uint64_t> id_;
  bool fatal_;
};

/// One decoded request line.
struct ServiceRequest {
  /// 0 ... 2^53 - 1, so that every JSON reader keeps it exact.
  std::uint64_t id = 0;
  std::string method;
  /// The whole request object (members besides "id" and "method" are the parameters).
  JSON::Value object;

  /// A required string parameter of at most `maxBytes` bytes.
  std::string string(std::string_view key, std::size_t maxBytes = 1024) const;
  /// An optional string parameter; absent or null read as none.
  std::optional<std::string> optionalString(std::string_view key,
                                            std::size_t maxBytes = 1024) const;
  /// A required object parameter.
  const JSON::Value& objectMember(std::string_view key) const;
  /// An optional object parameter; absent or null read as none.
  const JSON::Value* optionalObject(std::string_view key) const;
  /// A required Base64 parameter.
  Bytes bytes(std::string_view key) const;
};

/// Whether JSON text nests arrays and objects deeper than `limit` (strings are skipped, the
/// text need not be valid). Checked before parsing anything a client sent: a line of a million
/// brackets would otherwise keep the parser busy for seconds.
bool nestsDeeperThan(std::string_view text, int limit);

/// Decodes one line (without its newline). A line that is not JSON, nests deeper than
/// `kMaxNesting` or is not an object is fatal;
/// a missing or unusable "id" or "method" is not (the connection stays usable).
ServiceRequest decodeRequest(std::string_view line);

/// {"id":id,"ok":true} plus the members of `result` (an object).
std::string encodeReply(std::uint64_t id, const JSON::Value& result);
/// {"id":id or null,"ok":false,"error":code,"message":message}.
std::string encodeError(std::optional<std::uint64_t> id, std::string_view code,
                        std::string_view message);
/// {"event":name} plus the members of `body` (an object).
std::string encodeEvent(std::string_view name, const JSON::Value& body);

/// Splits a byte stream into lines and refuses a line longer than `maxLineBytes`. A refused
/// line poisons the splitter: the stream cannot be resynchronised.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

  void append(std::string_view bytes);

  /// The next complete line without its "\n" (a trailing "\r" is kept); none while a line is
  /// incomplete. Throws `ProtocolError` (lineTooLong, fatal) once a line exceeds the limit.
  std::optional<std::string> next();

 private:
  std::size_t maxLineBytes_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no newline
  bool tooLong_ = false;
};

}  // namespace vz::tunnel
