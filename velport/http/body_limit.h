// A limit on how much of a request body one handler reads.
//
// Threads: a MaxBytesReader belongs to the handler's thread, like the
// Request and Body it wraps, and lives on that handler's stack; the
// handler made by MaxBytesHandler may be called from any thread.
//
//   void ServeHTTP(ResponseWriter& w, Request& r) override {
//     MaxBytesReader limit(r, 1 << 20);        // r.body is limited now
//     auto [body, err] = r.ReadAll();
//     if (err.Is(ErrBodyTooLarge)) return BodyTooLarge(w, r);
//     ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>

#include "velport/base/error.h"
#include "velport/base/result.h"
#include "velport/http/handler.h"
#include "velport/http/request.h"

namespace velport::http {

// "http: request body too large": what a read past a limit fails with.
extern const Error ErrBodyTooLarge;

// Puts itself in place of r.body until it is destroyed, then puts the old
// body back. Reads give the first `limit` bytes; a read beyond them fails
// with ErrBodyTooLarge (and keeps failing), and marks the request Close,
// so that over HTTP/1.x the connection closes after the response instead
// of reading the rest of an oversized body to reach the next request.
class MaxBytesReader final : public Body {
 public:
  MaxBytesReader(Request& r, int64_t limit);
  ~MaxBytesReader() override;
  MaxBytesReader(const MaxBytesReader&) = delete;
  MaxBytesReader& operator=(const MaxBytesReader&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;

 private:
  Request& r_;
  Body* inner_;
  int64_t left_;
  Error err_;
};

// A handler that runs `h` with its request body limited to `limit` bytes.
HandlerPtr MaxBytesHandler(HandlerPtr h, int64_t limit);

// Replies 413 with "http: request body too large" as WriteError does, and
// marks the request Close (the rest of the body is not read). Call it
// before anything is written.
void BodyTooLarge(ResponseWriter& w, Request& r);

}  // namespace velport::http
