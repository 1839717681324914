// An HTTP/2 connection: frames in from the transport to the session
// (`H2Session`, which does no I/O), frames out as the session has them and
// the transport takes them. While the transport takes no more, nothing is
// read either. It runs over any transport: TLS after ALPN chose "h2", or a
// plain socket whose client began with the HTTP/2 preface.
//
// Threads: the connection's loop runs it; stream handlers post their work
// to that loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "velport/http/internal/loop/event_loop.h"
#include "velport/http/internal/conn/conn_env.h"
#include "velport/http/internal/transport/transport.h"

namespace velport::http::internal {

// Makes an HTTP/2 connection on `t` (registered with the server from now
// on) and returns what starts it on the loop's thread. `watched`: the
// descriptor is registered with the loop already (by an earlier stage).
std::function<void()> NewH2Conn(ConnEnv& srv, EventLoop& loop, std::unique_ptr<Transport> t,
                                std::string remote, bool watched);

}  // namespace velport::http::internal
