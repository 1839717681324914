/*
 * Converts between address text and its parts: SplitHostPort cuts the text in two, LookupPort
 * turns a port or service name into a number, and SockaddrText renders a socket address as text.
 * The split does not judge the port, so "h:" and "h:xyz" both pass it and are left to LookupPort.
 * Brackets around an IPv6 host are removed by the split and put back by SockaddrText.
 */
#include "velport/net/sockaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace velport::net {

namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  std::string msg = "address ";
  msg += addr;
  msg += ": ";
  msg += why;
  return Error::New(std::move(msg));
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {{}, AddrError(hp, kMissingPort)};
  std::string_view host;
  size_t hostStart = 0;  // where an '[' would be unexpected from
  size_t hostEnd = 0;    // where a ']' would be unexpected from
  // The colon found above guarantees that hp is not empty, which front() needs.
  if (hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return {{}, AddrError(hp, "missing ']' in address")};
    if (close + 1 == hp.size()) return {{}, AddrError(hp, kMissingPort)};
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so they fit. "[::1]80" is
    // reported as a missing port, "[::1]:80:90" as too many colons.
    if (close + 1 != colon) {
      // Something between ']' and the last ':'.
      return {{}, AddrError(hp, hp[close + 1] == ':' ? kTooManyColons : kMissingPort)};
    }
    host = hp.substr(1, close - 1);
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return {{}, AddrError(hp, kTooManyColons)};
  }
  // The offsets skip the brackets already accepted: 1 and 5 for "[::1]:80", both 0 without
  // brackets. So "[[::1]:80" fails here on its second '['.
  if (hp.find('[', hostStart) != std::string_view::npos) return {{}, AddrError(hp, "unexpected '[' in address")};
  if (hp.find(']', hostEnd) != std::string_view::npos) return {{}, AddrError(hp, "unexpected ']' in address")};
  return {{std::string(host), std::string(hp.substr(colon + 1))}, {}};
}

Result<int> LookupPort(std::string_view service) {
  if (service.empty()) return {0, {}};
  bool numeric = true;
  for (char c : service) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    long n = 0;
    for (char c : service) {
      n = n * 10 + (c - '0');
      // Tested after every digit, so n never passes 655359 and cannot overflow, however long the
      // text is.
      if (n > 65535) return {0, AddrError(service, "invalid port")};
    }
    return {static_cast<int>(n), {}};
  }
  const std::string name(service);
  servent ent{};
  servent* found = nullptr;
  char buf[4096];
  // A zero return alone does not mean a match, hence the test of found as well.
  if (::getservbyname_r(name.c_str(), "tcp", &ent, buf, sizeof buf, &found) == 0 && found)
    return {ntohs(static_cast<uint16_t>(found->s_port)), {}};
  // A minimal system may have no services database at all; the web port is
  // the one an empty address needs.
  if (name == "http") return {80, {}};
  return {0, Error::New(fmt::format("lookup tcp/{}: unknown port", name))};
}

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char ip[INET6_ADDRSTRLEN] = {};
  switch (sa->sa_family) {
    case AF_INET: {
      if (len < static_cast<socklen_t>(sizeof(sockaddr_in))) return {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      return fmt::format("{}:{}", ip, ntohs(in->sin_port));
    }
    case AF_INET6: {
      if (len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return {};
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      const unsigned port = ntohs(in6->sin6_port);
      // An IPv4-mapped address is printed as plain IPv4, taken from the last 4 of its 16 bytes and
      // without brackets.
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        ::inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, ip, sizeof ip);
        return fmt::format("{}:{}", ip, port);
      }
      ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      std::string host = ip;
      if (in6->sin6_scope_id != 0) {
        char ifname[IF_NAMESIZE] = {};
        host += '%';
        // The number stands in when the index no longer has an interface name.
        host += ::if_indextoname(in6->sin6_scope_id, ifname) ? std::string(ifname)
                                                              : std::to_string(in6->sin6_scope_id);
      }
      return fmt::format("[{}]:{}", host, port);
    }
    case AF_UNIX: {
      const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      constexpr auto kOff = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path));
      if (len <= kOff) return {};  // unnamed
      const char* path = un->sun_path;
      size_t n = static_cast<size_t>(len - kOff);
      // An abstract name is bounded by len alone, as it may contain zero bytes: with n = 4,
      // "\0abc" gives "@abc". A path ends at its first zero byte, or at n if it has none.
      if (path[0] == '\0') return fmt::format("@{}", std::string_view(path + 1, n - 1));
      return std::string(path, ::strnlen(path, n));
    }
    default:
      return {};
  }
}

}  // namespace velport::net
