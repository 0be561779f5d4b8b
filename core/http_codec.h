// HTTP/1.1 on the wire for the control transport: one request out, one reply read until the
// server closes the connection. Narrow on purpose: anything it does not understand is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/http_transport.h"
#include "core/types.h"
#include "core/url_request.h"

namespace vz {

/// Reply limits, all inclusive byte counts.
inline constexpr std::size_t kMaxResponseHeaderBytes = 65'536;   // status line + header lines
inline constexpr std::size_t kMaxResponseBodyBytes = 2'000'000;  // after decoding
inline constexpr std::size_t kMaxChunkSizeLineBytes = 1'024;     // without its CR LF
inline constexpr std::size_t kMaxChunkTrailerBytes = 65'536;     // after the last-chunk line

/// The exact bytes of `request` on the wire: request line, Host, "Connection: close",
/// "Accept-Encoding: identity", the request's own header fields, Content-Length, a blank line,
/// then the body. Throws `ClientError::invalidIdentity` for a request the URL policy refuses (or
/// without URL or host) and `ClientError::invalidResponse` for a header field that cannot be
/// written safely. The request's own Host, Connection, Accept-Encoding, Content-Length and
/// Transfer-Encoding fields are left out.
Bytes serializeRequest(const URLRequest& request);

/// How the peer ended the connection's stream.
enum class StreamEnd {
  /// A TLS close_notify came before the end of the stream.
  closeNotify,
  /// The stream just ended: anyone on the path can forge that, anywhere in the reply.
  bareClose,
};

/// Turns every byte received on a connection (read until the peer closed it) into the body and
/// the status code. Accepts only statuses 200...599, identity content coding, and a body framed
/// by chunked coding, an exact Content-Length, or the close (only when `end` is
/// `closeNotify`; a 204 or 304 reply without body needs no framing). Throws
/// `ClientError::invalidResponse` for anything malformed, unsupported or oversized; there is no
/// partial result.
HTTPResponse parseResponse(std::span<const std::uint8_t> received,
                           StreamEnd end = StreamEnd::closeNotify);

/// Undoes the chunked transfer coding of a complete message body (chunk extensions and trailer
/// fields are skipped). The body must end exactly with the last chunk and its trailer section.
/// Throws `ClientError::invalidResponse`.
Bytes decodeChunked(std::span<const std::uint8_t> data);

}  // namespace vz
