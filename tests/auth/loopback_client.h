// A plain HTTP/1.1 client for the loopback listener's tests: one request, the whole answer.
#pragma once

#include <optional>
#include <string>

namespace vz::testing {

struct LoopbackReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

/// Sends `GET target` to 127.0.0.1:`port` (or to [::1]:`port` with `overIPv6`; or `raw` as the
/// whole request when given) and reads the answer until the server closes; none when nothing
/// listens there.
std::optional<LoopbackReply> loopbackGet(int port, const std::string& target,
                                         const std::string& raw = "", bool overIPv6 = false);

}  // namespace vz::testing
