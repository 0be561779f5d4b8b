// The WireGuard configuration exchange and the kill switch's ruleset, without root: requests are
// checked before anything is sent, replies are read to their errno line (not to the end of the
// connection), and the firewall text passes only what it should.
#include "tools/tunnel-service/wireguard/wireguard_uapi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tools/tunnel-service/wireguard/kill_switch.h"

namespace vz::tunnel {
namespace {

// Builds the expected hex text of a key. For example, repeat("01", 32) gives 64 characters, which
// is how the test expects formatSetRequest to write the 32 bytes of 0x01 in goodSettings.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A baseline that passes validation: 32-byte keys, a numeric IPv4 endpoint, port and keep-alive in
// range, and one allowed IP with a prefix. Each refusal case below changes exactly one field of a
// fresh copy, so a refusal points at that field. The expected request below shows 51820u written
// as fwmark and true as replace_peers.
WireGuardSettings goodSettings() {
  WireGuardPeer peer{Bytes(32, 0xab), "127.78.0.1", 51820, 25, {"0.0.0.0/0"}};
  return WireGuardSettings{Bytes(32, 0x01), std::nullopt, 51820u, true, {peer}};
}

// The expected text fixes the order. Interface lines come first. Each peer then starts with its
// public_key, followed by endpoint and keep-alive. replace_allowed_ips comes before the allowed_ip
// lines, and one blank line ends the request.
TEST(WireGuardUAPITest, SetRequestCarriesEveryValueInWireGuardsForm) {
  WireGuardSettings settings = goodSettings();
  settings.peers[0].allowedIPs = {"10.0.0.0/8"};
  EXPECT_EQ(formatSetRequest(settings),
            "set=1\nprivate_key=" + repeat("01", 32) +
                "\nfwmark=51820\nreplace_peers=true\npublic_key=" + repeat("ab", 32) +
                "\nendpoint=127.78.0.1:51820\n"
                "persistent_keepalive_interval=25\n"
                "replace_allowed_ips=true\nallowed_ip=10.0.0.0/8\n\n");
  // A peer that dials in has no endpoint line.
  settings.peers[0].endpointAddress.clear();
  // Clearing only the address drops the whole endpoint line, port included, rather than writing an
  // empty host.
  EXPECT_EQ(formatSetRequest(settings).find("endpoint="), std::string::npos);
}

// formatSetRequest itself must throw DataPlaneError, so nothing reaches a socket. The message must
// not contain "0101" or "abab", fragments of the private key's and the peer key's hex, so an error
// never carries a key into a log.
TEST(WireGuardUAPITest, InvalidValuesAreRefusedBeforeAnythingIsSentAndNoKeyIsNamed) {
  struct Case {
    const char* name;
    void (*change)(WireGuardSettings&);
  };
  // Keep-alive is refused at -1 and at 65536, so it must lie in 0 to 65535. A line break in the
  // address would add a second key line ("listen_port=1") to the request. Allowed IPs need a
  // prefix, and the prefix may not have a leading zero.
  const Case cases[] = {
      {"short private key", [](WireGuardSettings& s) { s.privateKey = Bytes(31, 1); }},
      {"long public key", [](WireGuardSettings& s) { s.peers[0].publicKey = Bytes(33, 0xab); }},
      {"host name endpoint", [](WireGuardSettings& s) { s.peers[0].endpointAddress = "gw.test"; }},
      {"endpoint with a line break",
       [](WireGuardSettings& s) { s.peers[0].endpointAddress = "127.78.0.1\nlisten_port=1"; }},
      {"port 0", [](WireGuardSettings& s) { s.peers[0].endpointPort = 0; }},
      {"keep-alive -1", [](WireGuardSettings& s) { s.peers[0].persistentKeepalive = -1; }},
      {"keep-alive 65536", [](WireGuardSettings& s) { s.peers[0].persistentKeepalive = 65536; }},
      {"allowed IP without prefix",
       [](WireGuardSettings& s) { s.peers[0].allowedIPs = {"0.0.0.0"}; }},
      {"allowed IP with a zero-led prefix",
       [](WireGuardSettings& s) { s.peers[0].allowedIPs = {"10.0.0.0/08"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireGuardSettings settings = goodSettings();
    c.change(settings);
    try {
      formatSetRequest(settings);
      // Reached only when no exception was thrown. The failure is recorded and the loop goes on to
      // the next case.
      ADD_FAILURE() << "accepted";
    } catch (const DataPlaneError& error) {
      EXPECT_EQ(std::string(error.what()).find("0101"), std::string::npos);
      EXPECT_EQ(std::string(error.what()).find("abab"), std::string::npos);
    }
  }
}

// replyErrno returns nullopt until the errno line is followed by a blank line, so a reader keeps
// reading across partial replies instead of stopping at an errno line or at the end of the
// connection. A non-numeric errno throws rather than reading as success.
TEST(WireGuardUAPITest, RepliesEndAtTheErrnoLineAndABlankLine) {
  EXPECT_EQ(replyErrno(""), std::nullopt);
  EXPECT_EQ(replyErrno("listen_port=1\nerrno=0\n"), std::nullopt);
  EXPECT_EQ(replyErrno("listen_port=1\nerrno=0\n\n"), 0);
  EXPECT_EQ(replyErrno("errno=-22\n\n"), -22);
  EXPECT_THROW(replyErrno("errno=x\n\n"), DataPlaneError);

  // The reply names two peers. The fields after the second public_key belong to that peer, so its
  // rx_bytes=7 must not replace the first peer's 92.
  const WireGuardState state = parseGetReply(
      "private_key=" + repeat("01", 32) + "\nlisten_port=40001\nfwmark=51820\npublic_key=" +
      repeat("ab", 32) + "\npreshared_key=" + repeat("00", 32) +
      "\nprotocol_version=1\nendpoint=127.78.0.1:51820\nlast_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=5\ntx_bytes=148\nrx_bytes=92\npersistent_keepalive_interval=25\n"
      "allowed_ip=0.0.0.0/0\npublic_key=" +
      repeat("cd", 32) + "\nrx_bytes=7\nerrno=0\n\n");
  EXPECT_EQ(state.listenPort, 40001);
  EXPECT_EQ(state.fwmark, 51820u);
  EXPECT_TRUE(state.hasPeer);
  EXPECT_EQ(state.endpoint, "127.78.0.1:51820");
  EXPECT_EQ(state.lastHandshakeSec, 1700000000);
  EXPECT_EQ(state.lastHandshakeNsec, 5);
  EXPECT_EQ(state.txBytes, 148u);
  EXPECT_EQ(state.rxBytes, 92u) << "a second peer's counters are not ours";
  // A negative counter is refused rather than being stored in the unsigned field.
  EXPECT_THROW(parseGetReply("public_key=ab\nrx_bytes=-1\nerrno=0\n\n"), DataPlaneError);
}

// A stand-in for wireguard-go's socket: answers each request on one connection with the next
// scripted reply, in two pieces, and keeps the connection open.
class FakeUAPI {
 public:
  // A private temporary folder gives each instance its own socket path. Failure of mkdtemp, bind
  // or listen throws before the thread starts. With a backlog of 1 and a single accept, every
  // scripted exchange must travel over one connection.
  explicit FakeUAPI(std::vector<std::string> replies) : replies_(std::move(replies)) {
    char folder[] = "/tmp/vz-uapi-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp");
    folder_ = folder;
    path_ = folder_ / "wg.sock";
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 1) != 0) {
      throw std::runtime_error("listen");
    }
    // For each scripted reply, the thread reads until "\n\n" ends a full request, records it, and
    // keeps any bytes already received of the next request in pending. If the client closes first
    // (recv returns 0 or less), the thread returns and the remaining replies go unsent.
    thread_ = std::thread([this] {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      std::string pending;
      char buffer[4096];
      for (const std::string& reply : replies_) {
        while (pending.find("\n\n") == std::string::npos) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) return;
          pending.append(buffer, static_cast<std::size_t>(n));
        }
        requests.push_back(pending.substr(0, pending.find("\n\n") + 2));
        pending.erase(0, pending.find("\n\n") + 2);
        // The reply is sent in two halves 20 ms apart, so the client must join partial reads. For
        // example, "errno=0\n\n" is 9 bytes: "errn" goes first, then "o=0\n\n".
        const std::size_t half = reply.size() / 2;
        (void)!::send(fd, reply.data(), half, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)!::send(fd, reply.data() + half, reply.size() - half, MSG_NOSIGNAL);
      }
      // After the last reply the thread blocks until the client closes, so the connection stays
      // open as long as the client holds it.
      char end;
      (void)!::recv(fd, &end, 1, 0);  // until the client closes
      ::close(fd);
    });
  }
  // The join comes first, so the thread has finished with the socket before the listener closes
  // and the folder is removed. The client must therefore close its connection before this object
  // is destroyed, or the join waits on that final recv.
  ~FakeUAPI() {
    thread_.join();
    ::close(listenFd_);
    std::filesystem::remove_all(folder_);
  }
  const std::filesystem::path& path() const { return path_; }
  // Each full request, including its terminating blank line, in arrival order. The server thread
  // appends to it.
  std::vector<std::string> requests;

 private:
  std::vector<std::string> replies_;
  std::filesystem::path folder_;
  std::filesystem::path path_;
  int listenFd_ = -1;
  std::thread thread_;
};

// Three requests share one connection. The third reply's errno=-22 must become a DataPlaneError
// that quotes it. The inner scope destroys the client so that its connection closes.
TEST(WireGuardUAPITest, OneConnectionCarriesSeveralExchangesAndErrnoBecomesAnError) {
  FakeUAPI peer({"errno=0\n\n", "listen_port=7\nrx_bytes=3\nerrno=0\n\n", "errno=-22\n\n"});
  {
    WireGuardUAPI uapi(peer.path());
    uapi.set(goodSettings());
    EXPECT_EQ(uapi.get().listenPort, 7);
    try {
      uapi.set(goodSettings());
      ADD_FAILURE() << "errno=-22 was taken for success";
    } catch (const DataPlaneError& error) {
      EXPECT_NE(std::string(error.what()).find("errno=-22"), std::string::npos);
    }
  }
  ASSERT_EQ(peer.requests.size(), 3u);
  // A get request is exactly "get=1" followed by the blank line.
  EXPECT_EQ(peer.requests[1], "get=1\n\n");
}

TEST(KillSwitchTest, BlockDropsTheTunnelButKeepsTheEndpointAndTheMarkedControlTraffic) {
  // The expected text below shows 443 as the control port, 51820 as the mark of the control rule,
  // and 51821 as the mark of the endpoint rule.
  KillSwitchRules rules{"vzwg0", "127.78.0.1", 51820, {"127.77.0.1", "127.77.0.3"},
                        443,     51820,        51821};
  const std::string open = killSwitchRuleset(rules);
  // The ruleset first declares the table and then deletes it, so the delete succeeds whether or
  // not the table already exists. Applying the text therefore replaces any earlier copy.
  EXPECT_EQ(open.rfind("table inet vudedarezor\ndelete table inet vudedarezor\n", 0), 0u);
  EXPECT_NE(open.find("oifname \"vzwg0\" accept"), std::string::npos);
  EXPECT_NE(open.find("meta mark 51820 ip daddr { 127.77.0.1, 127.77.0.3 } tcp dport 443 accept"),
            std::string::npos);
  // Forwarded traffic (containers, VMs) passes only into and out of the tunnel.
  EXPECT_NE(open.find("  chain forward {\n"
                      "    type filter hook forward priority filter; policy drop;\n"
                      "    iifname \"vzwg0\" accept\n"
                      "    oifname \"vzwg0\" accept\n"
                      "  }\n"),
            std::string::npos)
      << open;
  // When blocked, the tunnel interface disappears from the text entirely, and the forward chain
  // keeps only its drop policy.
  rules.blocked = true;
  const std::string blocked = killSwitchRuleset(rules);
  EXPECT_EQ(blocked.find("vzwg0"), std::string::npos);
  EXPECT_NE(blocked.find("  chain forward {\n"
                         "    type filter hook forward priority filter; policy drop;\n"
                         "  }\n"),
            std::string::npos)
      << blocked;
  // Only WireGuard's own socket reaches the endpoint, also while its process is gone.
  for (const std::string& ruleset : {open, blocked}) {
    EXPECT_NE(ruleset.find("    meta mark 51821 ip daddr 127.78.0.1 udp dport 51820 accept\n"),
              std::string::npos);
    EXPECT_EQ(ruleset.find("    ip daddr 127.78.0.1"), std::string::npos);
  }
  // Marked control traffic still passes while blocked.
  EXPECT_NE(blocked.find("meta mark 51820 ip daddr {"), std::string::npos);

  // A quote in the interface name or a brace in an address would close the nft syntax around it,
  // so both must be refused.
  KillSwitchRules bad = rules;
  bad.tunnelInterface = "wg\" accept #";
  EXPECT_THROW(killSwitchRuleset(bad), DataPlaneError);
  bad = rules;
  bad.controlAddresses = {"127.77.0.1 } accept"};
  EXPECT_THROW(killSwitchRuleset(bad), DataPlaneError);
  bad = rules;
  bad.wireguardMark = 0;  // "meta mark 0" would pass every unmarked process
  EXPECT_THROW(killSwitchRuleset(bad), DataPlaneError);
}

}  // namespace
}  // namespace vz::tunnel
