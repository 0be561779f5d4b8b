// The kill switch's table as nftables holds it, in an empty network namespace of the test's own:
// rules that change anything are loaded, the same rules again are not, and a removed table comes
// back. Root only; says why when it skips.
#include "tools/tunnel-service/wireguard/kill_switch.h"

#include <gtest/gtest.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

namespace vz::tunnel {
namespace {

// Runs `body` on a thread of its own in a new network namespace, which goes with the thread.
void inFreshNamespace(const std::function<void()>& body) {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed");
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

// The table as `nft -a list table` prints it; empty when there is none.
std::string listTable() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  nft_ctx_output_set_flags(ctx, NFT_CTX_OUTPUT_HANDLE);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  // Appended: g++ 12 at -O1 and above mistakes the chained `+` for an overflow.
  const std::string command = std::string("list table inet ").append(kKillSwitchTable);
  const bool found = nft_run_cmd_from_buffer(ctx, command.c_str()) == 0;
  std::string listing = found ? nft_ctx_get_output_buffer(ctx) : "";
  nft_ctx_free(ctx);
  return listing;
}

// The table's handle: a load replaces the table, and a new table gets a new handle.
std::string tableHandle(const std::string& listing) {
  std::smatch match;
  if (!std::regex_search(listing, match, std::regex(R"(^table inet \S+ \{ # handle (\d+))"))) {
    return "";
  }
  return match[1];
}

TEST(KillSwitchTest, LoadsRulesOnlyWhenTheyChangeAndAgainAfterTheTableWasRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: nftables in a namespace of its own needs root";

  KillSwitchRules first;
  first.tunnelInterface = "vzk0";
  first.endpointAddress = "127.78.0.1";
  first.endpointPort = 51820;
  first.controlAddresses = {"127.77.0.1"};
  first.controlMark = 51820;
  first.wireguardMark = 51820;
  KillSwitchRules otherEndpoint = first;
  otherEndpoint.endpointAddress = "127.78.0.2";
  KillSwitchRules blocked = otherEndpoint;
  blocked.blocked = true;

  const struct {
    const char* name;
    const KillSwitchRules& rules;
    bool removeFirst;
    bool reloaded;
  } steps[] = {
      {"first load", first, false, true},
      {"same rules (a replace to the same gateway)", first, false, false},
      {"new endpoint", otherEndpoint, false, true},
      {"same again", otherEndpoint, false, false},
      {"blocked", blocked, false, true},
      {"unblocked, as a replace does", otherEndpoint, false, true},
      {"same rules after the table was removed", otherEndpoint, true, true},
  };
  inFreshNamespace([&] {
    KillSwitch killSwitch;
    std::string handle;
    for (const auto& step : steps) {
      if (step.removeFirst) {
        killSwitch.remove();
        EXPECT_EQ(listTable(), "") << step.name;
      }
      killSwitch.apply(step.rules);
      const std::string listing = listTable();
      const std::string now = tableHandle(listing);
      ASSERT_NE(now, "") << step.name << ": no table\n" << listing;
      if (step.reloaded) {
        EXPECT_NE(now, handle) << step.name;
      } else {
        EXPECT_EQ(now, handle) << step.name;
      }
      EXPECT_NE(listing.find("ip daddr " + step.rules.endpointAddress), std::string::npos)
          << step.name << "\n"
          << listing;
      handle = now;
    }
  });
}

}  // namespace
}  // namespace vz::tunnel
