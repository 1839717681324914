/*
 * Turns a host:port text into a listening TCP socket. ListenTCP splits the text, resolves the
 * port, then takes one of three routes to a socket address: an empty host means the wildcard, a
 * localhost name means IPv4 loopback, and anything else goes through getaddrinfo. The routes meet
 * in ListenOn, which makes the socket calls and hands the descriptor to a Listener. Errors raised
 * before a socket address exists name no address.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "velport/base/ascii.h"
#include "velport/net/listener.h"
#include "velport/net/sockaddr.h"

namespace velport::net {

namespace {

constexpr std::string_view kTCP = "tcp";

// Opens, binds and listens one socket; `errAddr` is the address that errors name.
Result<ListenerPtr> ListenOn(const sockaddr* sa, socklen_t len, std::string_view errAddr, bool dualStack) {
  // errno is saved before close, which may overwrite it. An fd of -1 means there is nothing to
  // close yet.
  const auto fail = [&](const char* step, int fd) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return Result<ListenerPtr>{nullptr, OpError("listen", kTCP, errAddr, Error::Syscall(step, e))};
  };
  const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", -1);
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt", fd);
  if (dualStack) {
    // One socket for IPv4 and IPv6, whatever net.ipv6.bindv6only says.
    const int zero = 0;
    // Has to come before bind: Linux refuses to change this option on a bound socket.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) return fail("setsockopt", fd);
  }
  if (::bind(fd, sa, len) != 0) return fail("bind", fd);
  if (::listen(fd, ListenBacklog()) != 0) return fail("listen", fd);
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return fail("getsockname", fd);
  return {std::make_shared<Listener>(fd, std::string(kTCP), SockaddrText(reinterpret_cast<sockaddr*>(&local), localLen),
                                     std::string()),
          {}};
}

// Both attempts report the same ":port" text. Only errors that mean IPv6 is unusable lead to the
// IPv4 attempt; others, such as EADDRINUSE, are returned as they are.
Result<ListenerPtr> ListenWildcard(int port) {
  const std::string errAddr = fmt::format(":{}", port);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_any;
  in6.sin6_port = htons(static_cast<uint16_t>(port));
  auto res = ListenOn(reinterpret_cast<sockaddr*>(&in6), sizeof in6, errAddr, true);
  // Without IPv6 in the kernel (or with it disabled) IPv4 is all there is.
  if (!res.err || !(res.err.IsErrno(EAFNOSUPPORT) || res.err.IsErrno(EPROTONOSUPPORT) ||
                    res.err.IsErrno(EADDRNOTAVAIL)))
    return res;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_ANY);
  in.sin_port = htons(static_cast<uint16_t>(port));
  return ListenOn(reinterpret_cast<sockaddr*>(&in), sizeof in, errAddr, false);
}

// Resolver codes are not errno values; only EAI_SYSTEM points to errno. If errno is 0 even then,
// the resolver's own text is used.
Error LookupError(const std::string& host, int rc, int sysErrno) {
  Error cause;
  if (rc == EAI_SYSTEM && sysErrno != 0) {
    cause = Error::FromErrno(sysErrno);
  } else if (rc == EAI_NONAME || rc == EAI_NODATA) {
    cause = Error::New("no such host");
  } else {
    std::string text = ::gai_strerror(rc);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    cause = Error::New(std::move(text));
  }
  return Error::Wrap(fmt::format("lookup {}: {}", host, cause.Message()), cause);
}

// "localhost" and names below it are the loopback host by definition
// (RFC 6761), whatever /etc/hosts or DNS say or whether they exist at all.
bool IsLocalhostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kName = "localhost";
  if (EqualFold(host, kName)) return true;
  // Needs a label before the dot: "a.localhost" (11 characters, dot at index 1) passes, while
  // ".localhost" and "mylocalhost" do not.
  return host.size() > kName.size() + 1 && host[host.size() - kName.size() - 1] == '.' &&
         EqualFold(host.substr(host.size() - kName.size()), kName);
}

}  // namespace

Result<ListenerPtr> ListenTCP(std::string_view address) {
  auto [hostPort, splitErr] = SplitHostPort(address);
  if (splitErr) return {nullptr, OpError("listen", kTCP, "", splitErr)};
  auto [port, portErr] = LookupPort(hostPort.second);
  if (portErr) return {nullptr, OpError("listen", kTCP, "", portErr)};
  const std::string& host = hostPort.first;
  if (host.empty()) return ListenWildcard(port);
  if (IsLocalhostName(host)) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(port));
    const std::string errAddr = SockaddrText(reinterpret_cast<sockaddr*>(&in), sizeof in);
    return ListenOn(reinterpret_cast<sockaddr*>(&in), sizeof in, errAddr, false);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // Cleared so that LookupError cannot mistake a stale value for the cause.
  errno = 0;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return {nullptr, OpError("listen", kTCP, "", LookupError(host, rc, errno))};
  // The first IPv4 address if there is one (so "localhost" is 127.0.0.1),
  // else the first IPv6 one.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && !pick) pick = ai;
  }
  if (!pick) {
    ::freeaddrinfo(list);
    return {nullptr, OpError("listen", kTCP, "", Error::New(fmt::format("lookup {}: no suitable address found", host)))};
  }
  // Copied out because pick points into the list about to be freed, and the port is still to be
  // filled in.
  sockaddr_storage ss{};
  std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
  const socklen_t len = pick->ai_addrlen;
  ::freeaddrinfo(list);

  bool dualStack = false;
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    // An explicit "::" also accepts IPv4, but unlike an empty host it has no IPv4 fallback.
    dualStack = IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
  }
  const std::string errAddr = SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
  return ListenOn(reinterpret_cast<sockaddr*>(&ss), len, errAddr, dualStack);
}

}  // namespace velport::net
