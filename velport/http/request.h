// Request: one HTTP request as a handler sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "velport/base/result.h"
#include "velport/http/header.h"

namespace velport::http {

// The request body as a stream. Read returns 0 bytes and no error at the
// end of the body. Only the handler's thread may read it, while the handler
// runs. The first Read answers a client's "Expect: 100-continue". A body
// the handler leaves unread is read and dropped after it returns (up to
// 256 KiB; beyond that the connection closes).
class Body {
 public:
  virtual ~Body() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

struct Request {
  std::string Method;      // "GET"
  std::string RequestURI;  // the request target as sent: "/a/b?c=d", "*", "host:443"
  std::string Path;        // the target's path, percent-decoded; "*" for "*"; empty for a CONNECT authority
  std::string RawQuery;    // the text after "?", undecoded
  std::string Proto;       // "HTTP/1.1"
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Header Headers;
  std::string Host;        // from the Host header (or the absolute target)
  std::string RemoteAddr;  // the peer, "127.0.0.1:53210", "[::1]:53210"; "@" for Unix-domain peers
  int64_t ContentLength = 0;  // -1 when unknown (chunked)
  bool Close = false;         // the connection closes after this request
  Body* body = nullptr;       // never null while a handler runs

  bool ProtoAtLeast(int major, int minor) const noexcept {
    return ProtoMajor > major || (ProtoMajor == major && ProtoMinor >= minor);
  }
  // Reads the rest of the body into one text.
  Result<std::string> ReadAll();
};

}  // namespace velport::http
