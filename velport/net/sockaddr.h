// Internal helpers shared by the listeners: host:port splitting, port
// resolution, socket address text, and the listen error shape.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <utility>

#include "velport/base/result.h"

namespace velport::net {

// Splits "host:port", "[v6]:port" or ":port" into host and port, without
// resolving either. Errors read "address <hostport>: missing port in
// address", "... too many colons in address", "... missing ']' in address",
// "... unexpected '[' in address" or "... unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Resolves a TCP port: decimal digits (0..65535; empty is 0) or a service
// name from the system's database, "http" being 80 when the database lacks
// it. Errors: "address <port>: invalid port", "lookup tcp/<name>: unknown port".
Result<int> LookupPort(std::string_view service);

// "127.0.0.1:8080", "[::1]:8080", "[fe80::1%lo]:80" for internet addresses
// (IPv4-mapped IPv6 addresses print as IPv4); the path, or "@name" for the
// abstract namespace, for Unix-domain addresses; empty for anything else.
std::string SockaddrText(const sockaddr* sa, socklen_t len);

// The system's listen backlog (net.core.somaxconn), read once.
int ListenBacklog();

// "<op> <network> <addr>: <cause>" (or "<op> <network>: <cause>" without an
// address), keeping `cause` so its system error number stays reachable.
Error OpError(std::string_view op, std::string_view network, std::string_view addr, Error cause);

}  // namespace velport::net
