// Feeds arbitrary bytes to the tunnel service's request reader as a client would send them:
// split into lines (with a small limit, so that over-long lines occur), each decoded as a
// request and its parameters read. Only `ProtocolError` may come out; whatever decodes must be
// answerable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/tunnel-service/service_protocol.h"

namespace {

using namespace vz::tunnel;

void readParameters(const ServiceRequest& request) {
  for (const char* key : {"configuration", "fault", "data", "options"}) {
    try {
      (void)request.optionalString(key, 64);
    } catch (const ProtocolError&) {
    }
    try {
      (void)request.bytes(key);
    } catch (const ProtocolError&) {
    }
    try {
      (void)request.optionalObject(key);
    } catch (const ProtocolError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest arrives: in chunks of 1 to 256 bytes.
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  LineSplitter lines(4096);
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    lines.append(input.substr(at, chunk));
    for (;;) {
      std::optional<std::string> line;
      try {
        line = lines.next();
      } catch (const ProtocolError& error) {
        (void)encodeError(error.id(), error.code(), error.what());
        return 0;
      }
      if (!line) break;
      try {
        const ServiceRequest request = decodeRequest(*line);
        readParameters(request);
        (void)encodeReply(request.id, request.object);
      } catch (const ProtocolError& error) {
        (void)encodeError(error.id(), error.code(), error.what());
      }
    }
  }
  return 0;
}
