// The TLS stage: the server side of the handshake, driven by the loop's
// readiness events. It reads what an earlier stage read beyond its own
// part first, and passes on the connection over TLS with the protocol ALPN
// chose ("h2": HTTP/2; anything else: HTTP/1.1). A failed handshake is
// logged ("http: TLS handshake error from <addr>: <reason>") and costs only
// that connection.
#pragma once

#include "velport/http/internal/conn/accept_pipeline.h"

namespace velport::http::internal {

// An AcceptPipeline::Step.
std::function<void()> StartTlsHandshake(const std::shared_ptr<const AcceptPipeline>& pipeline, size_t next,
                                        EventLoop& loop, Accepted&& a);

}  // namespace velport::http::internal
