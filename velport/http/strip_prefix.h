// StripPrefix: mounts a handler that knows nothing of its place in the URL
// space (a FileServer, say) below a prefix.
//
//   mux.Handle("GET /static/", StripPrefix("/static", FileServer("/srv/www")));
//   // "/static/css/a.css" is served as "/css/a.css": /srv/www/css/a.css
//
// Threads: the handler it makes may be called from any number of server
// threads at once, as the wrapped handler must allow.
#pragma once

#include <string>

#include "velport/http/handler.h"

namespace velport::http {

// A handler that removes `prefix` from the front of the request's Path and
// of the path in its RequestURI (the target as sent, so that handlers that
// look at the raw path, such as FileServer's encoded-slash check, see the
// same thing), then calls `h`. A request whose Path or raw path does not
// begin with `prefix` gets 404. The request is given back unchanged after
// `h` returns, so that wrappers outside see what the client sent.
HandlerPtr StripPrefix(std::string prefix, HandlerPtr h);

}  // namespace velport::http
