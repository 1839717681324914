// The PROXY protocol stage (ServerOptions::ProxyProtocol): every
// connection begins with a PROXY header, version 1 or 2, from the load
// balancer in front; its source address becomes the connection's peer
// (Request::RemoteAddr, the access log's address), unless it is a LOCAL
// header, which keeps the connection's own. A connection that sends
// anything else, or not all of it within the stages' time limit, is
// closed; a malformed header is logged ("http: PROXY header error from
// <addr>: <reason>", limited in rate). The bytes after the header go on to
// the next stage (TLS, or HTTP) untouched.
#pragma once

#include "velport/http/internal/conn/accept_pipeline.h"

namespace velport::http::internal {

// An AcceptPipeline::Step, for plain transports (it comes before TLS).
std::function<void()> StartProxyHeader(const std::shared_ptr<const AcceptPipeline>& pipeline, size_t next,
                                       EventLoop& loop, Accepted&& a);

}  // namespace velport::http::internal
