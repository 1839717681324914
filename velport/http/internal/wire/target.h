// Reading of an HTTP/1.x request target into a Request.
#pragma once

#include <string>
#include <string_view>

#include "velport/http/request.h"

namespace velport::http::internal {

// Fills Path, RawQuery (and Host for an absolute target) from
// r.RequestURI, given r.Method. Origin form "/a%20b?q" gives Path "/a b"
// and RawQuery "q"; "*" gives Path "*"; a CONNECT authority "host:443"
// gives an empty Path and Host "host:443"; "http://h/p?q" gives Host "h".
// False for a target of no known form or with bad percent-encoding.
bool ParseRequestTarget(Request& r);

}  // namespace velport::http::internal
