/*
 * Builds and reads the text of wireguard-go's configuration socket and carries it over one Unix
 * stream connection that stays open between calls. `formatSetRequest` checks every key, endpoint,
 * keep-alive and CIDR before it writes a line. `exchange` sends the whole request and reads until
 * `replyErrno` finds the closing errno line. `set` and `get` then check that errno, and `get`
 * hands the reply to `parseGetReply` for the device's values and the first peer's. Any failure
 * inside an exchange closes the connection, so the next call reconnects.
 */
#include "tools/tunnel-service/wireguard/wireguard_uapi.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "core/connection.h"
#include "core/url_policy.h"

namespace vz::tunnel {

namespace {

// Two lower-case digits per byte, high nibble first, so 32 key bytes give 64 characters.
std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

void checkKey(const Bytes& key, const char* what) {
  if (key.size() != 32) throw DataPlaneError(std::string(what) + " is not 32 bytes long");
}

// Parses the whole of `text` as T or throws: "", "12x" and a value T cannot hold (70000 for
// uint16_t) all fail.
template <typename T>
T number(std::string_view text, const std::string& key) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw DataPlaneError("WireGuard answered a malformed " + key);
  }
  return value;
}

}  // namespace

std::string formatSetRequest(const WireGuardSettings& settings) {
  std::ostringstream out;
  out << "set=1\n";
  if (settings.privateKey) {
    checkKey(*settings.privateKey, "the private key");
    out << "private_key=" << hex(*settings.privateKey) << "\n";
  }
  if (settings.listenPort) out << "listen_port=" << *settings.listenPort << "\n";
  if (settings.fwmark) out << "fwmark=" << *settings.fwmark << "\n";
  // Sent before any peer line, so the old peers are dropped before the new ones are added.
  if (settings.replacePeers) out << "replace_peers=true\n";
  for (const WireGuardPeer& peer : settings.peers) {
    checkKey(peer.publicKey, "the server's public key");
    const bool endpoint = !peer.endpointAddress.empty();
    if (endpoint && !isIPv4Literal(peer.endpointAddress)) {
      throw DataPlaneError("the endpoint is not an IPv4 address");
    }
    if (endpoint && peer.endpointPort == 0) throw DataPlaneError("the endpoint port is 0");
    if (peer.persistentKeepalive < 0 || peer.persistentKeepalive > 65535) {
      throw DataPlaneError("the keep-alive interval is out of range");
    }
    // CIDRs are parsed before this peer's lines are written and are sent in their parsed form
    // rather than as the caller's text.
    std::vector<IPv4CIDR> allowed;
    for (const std::string& ip : peer.allowedIPs) {
      auto cidr = parseIPv4CIDR(ip);
      if (!cidr) throw DataPlaneError("an allowed IP is not an IPv4 CIDR");
      allowed.push_back(*std::move(cidr));
    }
    out << "public_key=" << hex(peer.publicKey) << "\n";
    if (endpoint) out << "endpoint=" << peer.endpointAddress << ":" << peer.endpointPort << "\n";
    // replace_allowed_ips=true makes the allowed_ip lines that follow the peer's whole list rather
    // than additions to it.
    out << "persistent_keepalive_interval=" << peer.persistentKeepalive << "\n"
        << "replace_allowed_ips=true\n";
    for (const IPv4CIDR& cidr : allowed) {
      out << "allowed_ip=" << cidr.address << "/" << cidr.prefixLength << "\n";
    }
  }
  // The blank line ends the request.
  out << "\n";
  return out.str();
}

std::optional<int> replyErrno(const std::string& reply) {
  // Takes the last "errno=" and counts it only at the start of a line. For
  // "listen_port=1\nerrno=0\n\n" the value read is "0".
  const auto at = reply.rfind("errno=");
  if (at == std::string::npos || (at != 0 && reply[at - 1] != '\n')) return std::nullopt;
  // With no blank line after it the reply is still arriving, so none is returned and `exchange`
  // keeps reading.
  const auto end = reply.find("\n\n", at);
  if (end == std::string::npos) return std::nullopt;
  // 6 is the length of "errno=".
  const std::string_view value = std::string_view(reply).substr(at + 6, end - at - 6);
  int code = 0;
  const auto [ptr, error] = std::from_chars(value.data(), value.data() + value.size(), code);
  if (value.empty() || error != std::errc() || ptr != value.data() + value.size()) {
    throw DataPlaneError("WireGuard answered a malformed errno line");
  }
  return code;
}

WireGuardState parseGetReply(const std::string& reply) {
  WireGuardState state;
  std::istringstream in(reply);
  std::string line;
  int peers = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) throw DataPlaneError("WireGuard answered a line without '='");
    const std::string key = line.substr(0, eq);
    const std::string_view value = std::string_view(line).substr(eq + 1);
    // Each public_key line starts a new peer, so `peers` counts them. Device keys are read
    // wherever they appear, but peer keys only while the first peer is open.
    if (key == "public_key") {
      ++peers;
      state.hasPeer = true;
    }
    // Stops at the errno line, which ends the reply.
    if (key == "errno") break;
    if (key == "listen_port") state.listenPort = number<std::uint16_t>(value, key);
    if (key == "fwmark") state.fwmark = number<std::uint32_t>(value, key);
    if (peers != 1) continue;  // the tunnel has one peer; a second one is not ours to report
    if (key == "endpoint") state.endpoint = std::string(value);
    if (key == "last_handshake_time_sec") state.lastHandshakeSec = number<std::int64_t>(value, key);
    if (key == "last_handshake_time_nsec") {
      state.lastHandshakeNsec = number<std::int64_t>(value, key);
    }
    if (key == "rx_bytes") state.rxBytes = number<std::uint64_t>(value, key);
    if (key == "tx_bytes") state.txBytes = number<std::uint64_t>(value, key);
  }
  return state;
}

WireGuardUAPI::WireGuardUAPI(std::filesystem::path socket) : socket_(std::move(socket)) {}

WireGuardUAPI::~WireGuardUAPI() {
  if (fd_ >= 0) ::close(fd_);
}

void WireGuardUAPI::connectSocket() {
  // Reuses the connection that is already open.
  if (fd_ >= 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_.string();
  // The path must fit with its terminating NUL, hence >=.
  if (path.size() >= sizeof(address.sun_path)) throw DataPlaneError("the UAPI path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved first because close may change it.
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw DataPlaneError("cannot reach WireGuard at " + path + ": " + std::strerror(error));
  }
}

std::string WireGuardUAPI::exchange(const std::string& request) {
  connectSocket();
  try {
    for (std::size_t sent = 0; sent < request.size();) {
      // MSG_NOSIGNAL makes a closed peer an error here rather than a SIGPIPE.
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw DataPlaneError("WireGuard closed its configuration socket");
      sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[4096];
    // Reads until the reply holds a complete errno line. Each wait for data is bounded by
    // kTimeoutMs, and more than a million bytes is refused.
    while (!replyErrno(reply)) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, kTimeoutMs) <= 0) throw DataPlaneError("WireGuard did not answer");
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) throw DataPlaneError("WireGuard closed its configuration socket");
      reply.append(buffer, static_cast<std::size_t>(n));
      if (reply.size() > 1'000'000) throw DataPlaneError("WireGuard's reply is too long");
    }
    return reply;
  } catch (...) {
    // A half-read reply would be taken for the next one: start afresh next time.
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

void WireGuardUAPI::set(const WireGuardSettings& settings) {
  const std::string request = formatSetRequest(settings);
  // The dereference holds because `exchange` returns only once `replyErrno` has found a value.
  const int code = *replyErrno(exchange(request));
  if (code != 0) {
    throw DataPlaneError("WireGuard refused the configuration (errno=" + std::to_string(code) +
                         ")");
  }
}

WireGuardState WireGuardUAPI::get() {
  const std::string reply = exchange("get=1\n\n");
  const int code = *replyErrno(reply);
  if (code != 0) {
    throw DataPlaneError("WireGuard refused to report (errno=" + std::to_string(code) + ")");
  }
  return parseGetReply(reply);
}

}  // namespace vz::tunnel
