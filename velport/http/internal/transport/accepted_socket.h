// What every transport does first with an accepted descriptor.
#pragma once

#include <string>

namespace velport::http::internal {

struct AcceptedSocket {
  int family = 0;    // AF_INET, AF_INET6, AF_UNIX; 0 when unknown
  std::string peer;  // as Request::RemoteAddr shows it
};

// Turns Nagle off on TCP (a response leaves in one write; waiting to
// coalesce only adds latency) and reads the peer: "ip:port" ("[::1]:5000"
// for IPv6), "@" for a Unix-domain peer.
AcceptedSocket PrepareAccepted(int fd);

}  // namespace velport::http::internal
