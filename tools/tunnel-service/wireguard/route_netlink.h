// The tunnel's addresses, MTU, routes and policy rules, set through rtnetlink (libnl-3) in the
// calling thread's network namespace. Routing follows wg-quick: everything without the tunnel's
// mark goes to a table of its own whose default route is the tunnel, and the main table is
// consulted first for everything but its default route.
#pragma once

#include <cstdint>
#include <string>

struct nl_sock;

namespace vz::tunnel {

class RouteNetlink {
 public:
  /// Throws `DataPlaneError` when the netlink socket cannot be opened.
  RouteNetlink();
  ~RouteNetlink();
  RouteNetlink(const RouteNetlink&) = delete;
  RouteNetlink& operator=(const RouteNetlink&) = delete;

  /// The interface's index, or 0 when there is none.
  int linkIndex(const std::string& name);
  /// Sets the MTU and brings the link up.
  void setUp(int ifindex, std::uint32_t mtu);
  /// Adds an IPv4 address (CIDR text); an address that exists already is kept.
  void addAddress(int ifindex, const std::string& cidr);
  void deleteAddress(int ifindex, const std::string& cidr);
  /// `default dev IF` in `table`.
  void addDefaultRoute(int ifindex, std::uint32_t table);
  /// The two rules: main table without its default route (priority `priority`), then
  /// everything without `mark` to `table` (priority `priority` + 1).
  void addRules(std::uint32_t mark, std::uint32_t table, std::uint32_t priority);
  /// Removes the two rules of `addRules` (found by their priorities; a rule of another program
  /// at another priority stays). The routes of the table go with the tunnel's link. Never throws.
  void removeRules(std::uint32_t priority) noexcept;
  /// Deletes the link (a userspace WireGuard process ends with it). Missing is fine.
  void deleteLink(const std::string& name) noexcept;

 private:
  void rule(int type, int flags, std::uint32_t mark, std::uint32_t table, std::uint32_t priority,
            bool invert, bool suppress);

  nl_sock* sock_ = nullptr;
};

}  // namespace vz::tunnel
