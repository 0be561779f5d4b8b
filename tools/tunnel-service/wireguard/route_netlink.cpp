/*
 * Wraps one libnl route socket for the tunnel's link, address, route and policy-rule changes.
 * `check` turns negative libnl results into a `DataPlaneError`. `parse` builds addresses from
 * parsed CIDR parts and hands them out as `Address`, so each is released when its call ends. Most
 * calls allocate a libnl object, fill it, send it and put it back before checking the result, so a
 * failure throws only after cleanup. `rule` writes routing rules as raw netlink messages, and
 * `removeRules` finds them again by priority.
 */
#include "tools/tunnel-service/wireguard/route_netlink.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>

#include <memory>

#include "core/connection.h"
#include "tools/tunnel-service/data_plane.h"

namespace vz::tunnel {

namespace {

// Negative codes throw with libnl's text appended; zero and positive results pass.
void check(int result, const std::string& what) {
  if (result < 0) throw DataPlaneError(what + ": " + nl_geterror(result));
}

struct AddrDeleter {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
using Address = std::unique_ptr<nl_addr, AddrDeleter>;

// Built from the checked parts rather than by nl_addr_parse, which reads "/010" as octal.
Address parse(const std::string& text) {
  const auto cidr = parseIPv4CIDR(text);
  in_addr bytes{};
  if (!cidr || inet_pton(AF_INET, cidr->address.c_str(), &bytes) != 1) {
    throw DataPlaneError("bad address " + text);
  }
  Address address(nl_addr_build(AF_INET, &bytes, sizeof bytes));
  if (!address) throw DataPlaneError("cannot allocate a netlink address");
  nl_addr_set_prefixlen(address.get(), cidr->prefixLength);
  return address;
}

}  // namespace

// On a failed connect the socket is freed and nulled before `check` throws, so the destructor does
// not free it a second time. `check` always throws here because `result` is negative.
RouteNetlink::RouteNetlink() {
  sock_ = nl_socket_alloc();
  if (!sock_) throw DataPlaneError("cannot allocate a netlink socket");
  const int result = nl_connect(sock_, NETLINK_ROUTE);
  if (result < 0) {
    nl_socket_free(sock_);
    sock_ = nullptr;
    check(result, "cannot open rtnetlink");
  }
}

RouteNetlink::~RouteNetlink() {
  if (sock_) nl_socket_free(sock_);
}

int RouteNetlink::linkIndex(const std::string& name) {
  rtnl_link* link = nullptr;
  // Any lookup failure reads as 0, the value callers treat as a missing interface.
  if (rtnl_link_get_kernel(sock_, 0, name.c_str(), &link) < 0 || !link) return 0;
  const int index = rtnl_link_get_ifindex(link);
  rtnl_link_put(link);
  return index;
}

// `original` names the link by index only. `change` carries the new MTU and the up flag, and libnl
// sends both as one link change.
void RouteNetlink::setUp(int ifindex, std::uint32_t mtu) {
  rtnl_link* change = rtnl_link_alloc();
  rtnl_link* original = rtnl_link_alloc();
  rtnl_link_set_ifindex(original, ifindex);
  rtnl_link_set_mtu(change, mtu);
  rtnl_link_set_flags(change, IFF_UP);
  const int result = rtnl_link_change(sock_, original, change, 0);
  rtnl_link_put(change);
  rtnl_link_put(original);
  check(result, "cannot set the tunnel's MTU and bring it up");
}

void RouteNetlink::addAddress(int ifindex, const std::string& cidr) {
  Address local = parse(cidr);  // throws for a refused value: before anything is allocated
  rtnl_addr* addr = rtnl_addr_alloc();
  rtnl_addr_set_ifindex(addr, ifindex);
  rtnl_addr_set_local(addr, local.get());
  // NLM_F_REPLACE lets adding an address that is already present succeed instead of failing.
  const int result = rtnl_addr_add(sock_, addr, NLM_F_REPLACE);
  rtnl_addr_put(addr);
  check(result, "cannot add the tunnel address " + cidr);
}

void RouteNetlink::deleteAddress(int ifindex, const std::string& cidr) {
  Address local = parse(cidr);  // throws for a refused value: before anything is allocated
  rtnl_addr* addr = rtnl_addr_alloc();
  rtnl_addr_set_ifindex(addr, ifindex);
  rtnl_addr_set_local(addr, local.get());
  const int result = rtnl_addr_delete(sock_, addr, 0);
  rtnl_addr_put(addr);
  // An address that is already gone counts as removed; every other failure throws.
  if (result < 0 && result != -NLE_NOADDR && result != -NLE_OBJ_NOTFOUND) {
    check(result, "cannot remove the tunnel address " + cidr);
  }
}

void RouteNetlink::addDefaultRoute(int ifindex, std::uint32_t table) {
  rtnl_route* route = rtnl_route_alloc();
  Address any = parse("0.0.0.0/0");
  rtnl_route_set_family(route, AF_INET);
  rtnl_route_set_dst(route, any.get());
  rtnl_route_set_table(route, table);
  // Link scope with no gateway: the route sends everything straight out of the tunnel device.
  rtnl_route_set_scope(route, RT_SCOPE_LINK);
  rtnl_route_set_protocol(route, RTPROT_STATIC);
  rtnl_nexthop* hop = rtnl_route_nh_alloc();
  rtnl_route_nh_set_ifindex(hop, ifindex);
  rtnl_route_add_nexthop(route, hop);
  // Replace, so a default route already in the table is overwritten rather than refused.
  const int result = rtnl_route_add(sock_, route, NLM_F_REPLACE);
  rtnl_route_put(route);
  check(result, "cannot add the tunnel's default route");
}

// libnl has no setters for an inverted match or suppress_prefixlength: the rule is written here.
void RouteNetlink::rule(int type, int flags, std::uint32_t mark, std::uint32_t table,
                        std::uint32_t priority, bool invert, bool suppress) {
  nl_msg* msg = nlmsg_alloc_simple(type, flags);
  if (!msg) throw DataPlaneError("cannot allocate a netlink message");
  fib_rule_hdr header{};
  header.family = AF_INET;
  header.action = FR_ACT_TO_TBL;
  // The header's table field holds 8 bits. Tables below 256 go there; larger ones put
  // RT_TABLE_UNSPEC there and rely on FRA_TABLE, which carries all 32 bits. For example, table
  // 1000 gives header 0 and FRA_TABLE 1000.
  header.table = static_cast<std::uint8_t>(table < 256 ? table : std::uint32_t{RT_TABLE_UNSPEC});
  if (invert) header.flags |= FIB_RULE_INVERT;
  int result = nlmsg_append(msg, &header, sizeof header, NLMSG_ALIGNTO);
  if (result >= 0) result = nla_put_u32(msg, FRA_TABLE, table);
  if (result >= 0) result = nla_put_u32(msg, FRA_PRIORITY, priority);
  // A mark of 0 adds no fwmark match, so the rule applies to every packet; a nonzero mark is
  // matched on all 32 bits.
  if (result >= 0 && mark) result = nla_put_u32(msg, FRA_FWMARK, mark);
  if (result >= 0 && mark) result = nla_put_u32(msg, FRA_FWMASK, 0xffffffffu);
  // suppress_prefixlength 0 rejects any route with prefix length 0 that this rule finds, i.e. the
  // table's default route.
  if (result >= 0 && suppress) result = nla_put_u32(msg, FRA_SUPPRESS_PREFIXLEN, 0);
  if (result >= 0) result = nl_send_auto(sock_, msg);
  nlmsg_free(msg);
  // The ack is awaited only after a successful send; the message is freed either way before
  // `check`.
  if (result >= 0) result = nl_wait_for_ack(sock_);
  check(result, type == RTM_NEWRULE ? "cannot add a routing rule" : "cannot remove a rule");
}

void RouteNetlink::addRules(std::uint32_t mark, std::uint32_t table, std::uint32_t priority) {
  // First rule: every packet consults the main table, ignoring its default route. Second rule:
  // packets without `mark` (an inverted fwmark match) go to `table`. NLM_F_EXCL makes an identical
  // existing rule an error.
  rule(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, 0, RT_TABLE_MAIN,
       priority, false, true);
  rule(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, mark, table,
       priority + 1, true, false);
}

void RouteNetlink::removeRules(std::uint32_t priority) noexcept {
  nl_cache* rules = nullptr;
  if (rtnl_rule_alloc_cache(sock_, AF_INET, &rules) < 0) return;
  // Deletes every IPv4 rule at either priority, whoever added it. Delete errors are ignored, and a
  // failed cache load removes nothing.
  for (nl_object* o = nl_cache_get_first(rules); o; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_rule*>(o);
    const std::uint32_t prio = rtnl_rule_get_prio(r);
    if (prio == priority || prio == priority + 1) rtnl_rule_delete(sock_, r, 0);
  }
  nl_cache_free(rules);
}

// The link is identified by name only and the result is ignored, so a missing link is no error.
void RouteNetlink::deleteLink(const std::string& name) noexcept {
  rtnl_link* link = rtnl_link_alloc();
  rtnl_link_set_name(link, name.c_str());
  rtnl_link_delete(sock_, link);
  rtnl_link_put(link);
}

}  // namespace vz::tunnel
