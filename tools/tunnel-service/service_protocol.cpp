/*
 * Turns request lines into checked ServiceRequest values and builds reply, error and event lines.
 * Bytes read from a client go into a LineSplitter, and each complete line goes through
 * decodeRequest, which checks nesting before parsing and then checks id and method. Handlers read
 * parameters through the ServiceRequest accessors, which report a bad parameter as invalidArgument
 * carrying the request's id. Failures that leave no way to go on are marked fatal; the rest keep
 * the connection usable.
 */
#include "tools/tunnel-service/service_protocol.h"

#include <utility>

namespace vz::tunnel {

namespace {

// 2^53 - 1 = 9007199254740991 is the largest integer a double holds exactly, so an accepted id
// survives readers that store numbers as doubles.
constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 53) - 1;

// Builds the text from key and expectation: key name with what "a string" gives: "name" must be a
// string.
ProtocolError invalidArgument(const ServiceRequest& request, std::string_view key,
                              std::string_view what) {
  return ProtocolError(ErrorCode::kInvalidArgument,
                       "\"" + std::string(key) + "\" must be " + std::string(what), request.id);
}

// Null counts as absent. This lets the optional accessors read a null member as none and makes the
// required ones reject it.
const JSON::Value* member(const JSON::Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string ServiceRequest::string(std::string_view key, std::size_t maxBytes) const {
  auto value = optionalString(key, maxBytes);
  // Absent and null end here; a wrong type or an over-long value is already thrown by
  // optionalString with its own text.
  if (!value) throw invalidArgument(*this, key, "a string");
  return *std::move(value);
}

std::optional<std::string> ServiceRequest::optionalString(std::string_view key,
                                                          std::size_t maxBytes) const {
  const JSON::Value* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw invalidArgument(*this, key, "a string");
  const auto& text = value->get_ref<const std::string&>();
  // maxBytes counts bytes, not characters: with the default 1024, a 1025-byte string is refused.
  if (text.size() > maxBytes) {
    throw invalidArgument(*this, key, "at most " + std::to_string(maxBytes) + " bytes long");
  }
  return text;
}

const JSON::Value& ServiceRequest::objectMember(std::string_view key) const {
  const JSON::Value* value = optionalObject(key);
  if (!value) throw invalidArgument(*this, key, "an object");
  return *value;
}

const JSON::Value* ServiceRequest::optionalObject(std::string_view key) const {
  const JSON::Value* value = member(object, key);
  // A present member of any other type is an error, not none.
  if (value && !value->is_object()) throw invalidArgument(*this, key, "an object");
  return value;
}

Bytes ServiceRequest::bytes(std::string_view key) const {
  const JSON::Value* value = member(object, key);
  if (!value || !value->is_string()) throw invalidArgument(*this, key, "a Base64 string");
  auto decoded = JSON::decodeBase64(value->get_ref<const std::string&>());
  // A decode failure (empty optional) gets its own message, apart from a wrong type.
  if (!decoded) throw invalidArgument(*this, key, "valid Base64");
  return *std::move(decoded);
}

// One pass counts depth, ignoring brackets inside strings and any character after a backslash
// there, and stops at the first bracket that takes depth past limit. With limit 2, "[[[" returns
// true at the third bracket, while ["[[["] stays at depth 1.
bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

ServiceRequest decodeRequest(std::string_view line) {
  // Runs before parsing, so deep input is refused before the parser sees it.
  if (nestsDeeperThan(line, kMaxNesting)) {
    throw ProtocolError(ErrorCode::kMalformedRequest, "the line nests too deeply", std::nullopt,
                        true);
  }
  JSON::Value value;
  try {
    value = JSON::Decoder::parse(line);
  } catch (const std::exception&) {
    throw ProtocolError(ErrorCode::kMalformedRequest, "the line is not JSON", std::nullopt, true);
  }
  if (!value.is_object()) {
    throw ProtocolError(ErrorCode::kMalformedRequest, "the line is not a JSON object", std::nullopt,
                        true);
  }
  ServiceRequest request;
  const auto id = value.find("id");
  // is_number_unsigned rejects negatives and fractions. A bad id is not fatal, but its error
  // carries no id.
  if (id == value.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > kMaxId) {
    throw ProtocolError(ErrorCode::kMalformedRequest,
                        "\"id\" must be an integer from 0 to 2^53 - 1", std::nullopt);
  }
  request.id = id->get<std::uint64_t>();
  const auto method = value.find("method");
  // method must be 1 to 64 bytes; this error carries the id already read, so the client can match
  // it.
  if (method == value.end() || !method->is_string() ||
      method->get_ref<const std::string&>().empty() ||
      method->get_ref<const std::string&>().size() > 64) {
    throw ProtocolError(ErrorCode::kMalformedRequest, "\"method\" must be a short string",
                        request.id);
  }
  request.method = method->get<std::string>();
  // The whole object, id and method included, is kept for the accessors to look up parameters in.
  request.object = std::move(value);
  return request;
}

std::string encodeReply(std::uint64_t id, const JSON::Value& result) {
  // A non-object result is dropped, not wrapped; id and ok are written last, so they override
  // members of result with those names.
  JSON::Value reply = result.is_object() ? result : JSON::Value::object();
  reply["id"] = id;
  reply["ok"] = true;
  return JSON::Encoder::dump(reply);
}

std::string encodeError(std::optional<std::uint64_t> id, std::string_view code,
                        std::string_view message) {
  JSON::Value reply = JSON::Value::object();
  // An error raised before an id was read is sent with "id": null.
  reply["id"] = id ? JSON::Value(*id) : JSON::Value(nullptr);
  reply["ok"] = false;
  reply["error"] = std::string(code);
  reply["message"] = std::string(message);
  return JSON::Encoder::dump(reply);
}

std::string encodeEvent(std::string_view name, const JSON::Value& body) {
  JSON::Value event = body.is_object() ? body : JSON::Value::object();
  // Written last, so it overrides a member named "event" in body.
  event["event"] = std::string(name);
  return JSON::Encoder::dump(event);
}

void LineSplitter::append(std::string_view bytes) {
  // Once poisoned, the splitter drops all further input.
  if (tooLong_) return;
  // Compacts before appending. When every byte has been returned the buffer is emptied; once more
  // than 64 KiB have been consumed and they are over half the buffer, the consumed prefix is
  // erased. With 200 KiB buffered and start_ at 120 KiB, 120 KiB go. scanned_ stays valid because
  // it counts from start_.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 64 * 1024 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineSplitter::next() {
  if (tooLong_) {
    throw ProtocolError(ErrorCode::kLineTooLong, "the line is too long", std::nullopt, true);
  }
  // The search resumes past the part known to hold no newline, so a long line that arrives in
  // small pieces is scanned once, not again on each call.
  const std::size_t newline = buffer_.find('\n', start_ + scanned_);
  if (newline == std::string::npos) {
    scanned_ = buffer_.size() - start_;
    // A line is refused once its unfinished part exceeds the limit, before its newline arrives:
    // with the 4 MiB request limit, 4 MiB plus one byte with no newline throws.
    if (scanned_ > maxLineBytes_) {
      tooLong_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
      start_ = scanned_ = 0;
      throw ProtocolError(ErrorCode::kLineTooLong, "the line is too long", std::nullopt, true);
    }
    return std::nullopt;
  }
  // A line that arrived whole is still checked, since one append can bring it in together with its
  // newline.
  if (newline - start_ > maxLineBytes_) {
    tooLong_ = true;
    buffer_.clear();
    start_ = scanned_ = 0;
    throw ProtocolError(ErrorCode::kLineTooLong, "the line is too long", std::nullopt, true);
  }
  std::string line = buffer_.substr(start_, newline - start_);
  // The returned bytes stay in the buffer until append compacts it.
  start_ = newline + 1;
  scanned_ = 0;
  return line;
}

}  // namespace vz::tunnel
