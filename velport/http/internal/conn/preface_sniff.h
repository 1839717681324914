// The protocol choice on a plain listener that also speaks cleartext
// HTTP/2 (prior knowledge, RFC 9113 section 3.3): a client that begins
// with the HTTP/2 connection preface gets HTTP/2, any other HTTP/1.x. It
// reads no more than the preface's 24 bytes and decides at the first byte
// that differs, so an HTTP/1 request waits for nothing; what it read goes
// back to the stream for the protocol that follows.
#pragma once

#include "velport/http/internal/conn/accept_pipeline.h"

namespace velport::http::internal {

// An AcceptPipeline::Step, for plain transports.
std::function<void()> StartPrefaceSniff(const std::shared_ptr<const AcceptPipeline>& pipeline, size_t next,
                                        EventLoop& loop, Accepted&& a);

}  // namespace velport::http::internal
