/*
 * Opens one TCP connection to the IPv4 or IPv6 loopback address and sends either a built GET or
 * the caller's raw bytes. It reads until the peer closes or the 10 s receive timeout passes, then
 * splits the answer at the first blank line into head and body.
 */
#include "tests/auth/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vz::testing {

std::optional<LoopbackReply> loopbackGet(int port, const std::string& target,
                                         const std::string& raw, bool overIPv6) {
  const int fd = ::socket(overIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Without a receive timeout, a listener that never closes would block recv forever. On timeout
  // recv fails and the loop keeps what arrived.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_port = htons(static_cast<uint16_t>(port));
  address6.sin6_addr = in6addr_loopback;
  const int connected =
      overIPv6 ? ::connect(fd, reinterpret_cast<const sockaddr*>(&address6), sizeof address6)
               : ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (connected != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string request =
      raw.empty() ? "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUser-Agent: test\r\n\r\n"
                  : raw;
  [[maybe_unused]] const auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  ::close(fd);
  LoopbackReply reply;
  const auto split = answer.find("\r\n\r\n");
  // Without a blank line, the head is the whole answer and the body stays empty.
  reply.head = answer.substr(0, split);
  if (split != std::string::npos) reply.body = answer.substr(split + 4);
  // Reads the three characters after "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives 404. Any other
  // start leaves status at 0.
  if (answer.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::stoi(answer.substr(9, 3));
  return reply;
}

}  // namespace vz::testing
