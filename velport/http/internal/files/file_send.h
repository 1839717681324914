// The one place where a file's bytes become a response body. Internal to
// the http layer: the file server calls it, and a transport that can send
// a descriptor's bytes without copying them (sendfile on a plain HTTP/1.x
// connection) takes its fast path here.
//
// Threads: the handler's thread, as for the ResponseWriter it writes to.
#pragma once

#include <cstdint>

#include "velport/base/error.h"
#include "velport/http/handler.h"

namespace velport::http::internal {

// Writes the bytes [offset, offset + length) of the open file `fd` as body
// to `w` through ResponseWriter::SendFile (without copying them on a plain
// HTTP/1.x connection; else in bounded chunks read with pread, the
// descriptor's position not used or moved). Fails with the write's
// error, with the read's error, or with "unexpected EOF" when the file is
// shorter than promised (it shrank after the caller looked at its size);
// the response is then cut short, and the caller should not write more.
Error SendFileRange(ResponseWriter& w, int fd, int64_t offset, int64_t length);

}  // namespace velport::http::internal
