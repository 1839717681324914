// Response compression as a handler wrapper: Compress(handler) answers
// each request with the wrapped handler's response, compressed with
// zstd, brotli or gzip when the client accepts one of them, the response's
// type is worth compressing and its body is large enough.
//
//   server.Handler = velport::http::Compress(mux);
//
// The encoding is chosen from the request's Accept-Encoding: the highest
// q-value among the encodings offered wins, ties go to the order of
// CompressOptions::Encodings; "q=0" refuses an encoding, "*" stands for
// every one not named, "x-gzip" is gzip. A client that accepts none of them
// (or sends no Accept-Encoding) gets the body as it is: identity is never
// refused, so there is no 406.
//
// What a compressed response differs in: "Content-Encoding: <name>", the
// compressed Content-Length when the whole compressed body is known before
// any of it goes out (up to 16 KiB of output, or a body written whole or
// to its declared length in one Write; else it is chunked or in DATA
// frames), a strong ETag made weak (W/"..."), no Accept-Ranges (ranges
// are answered on the identity body, which a 206 from the handler still
// is). Every response whose type compresses carries "Vary:
// Accept-Encoding", also when it went out as identity (a small body, a
// client that accepts nothing), so that caches keep the variants apart. A
// HEAD request gets the head a GET would get, without a body.
//
// Left as the handler wrote them: interim (1xx) and 204, 205, 206 and 304
// responses; responses that already have a Content-Encoding (a
// precompressed file, say) or "Cache-Control: no-transform"; a type not
// in CompressOptions::Types; a body that is complete when the handler
// returns, or declared with Content-Length, and shorter than MinSize.
// Without a Content-Type, the type is sniffed (sniff.h) from the body's
// first bytes before they are compressed, as the server would, and set.
//
// To decide, the wrapper holds back the head and up to MinSize (at least
// 512 when it must sniff) body bytes, as the server holds its first 4 KiB:
// Flush decides at once with what it has (a response being flushed has no
// known end, so it is compressed if its type is), and flushes the
// compressor, so an event stream ("text/event-stream") stays live: each
// event leaves compressed when it is flushed. SendFile passes through to
// the server's own (sendfile, no copy) whenever the response stays
// identity; a compressed one is read in bounded chunks and compressed,
// since the kernel cannot compress. The end of the compressed stream is
// written when the handler returns. A handler that throws ends nothing:
// the server cuts the response short (or answers 500 when nothing went
// out), so a client never sees a truncated body as a complete one. The
// same holds for a body shorter than the Content-Length the handler set
// (the wrapper throws "http: compress: body shorter than its
// Content-Length" when the handler returns); a write past it fails, as
// the server's would.
// Should a compression library fail (only for lack of memory, in
// practice), Write and SendFile return "http: compress: <encoding>:
// <message>" and the wrapper throws that when the handler returns, which
// the server treats as above; a failure to set up a compressor, before
// anything went out, sends the response as identity instead.
//
// Memory: each compressed response in flight holds its compressor (gzip
// about 260 KiB at most, less for a small declared length; brotli and
// zstd up to about 1 MiB with the windows chosen here) and the output of
// its last Write not yet handed to the server (16 KiB steps; the whole
// compressed body when it was written whole), for as long as it is sent:
// a client that reads slowly holds that much, bounded by the server's
// write timeout. Each thread that compressed keeps up to 4 idle gzip and
// zstd compressors, 512 KiB together at most, for its next responses
// (restarted, so nothing of one response reaches another; brotli's cannot
// restart and are freed), until the thread ends.
//
// Security: compressing a response that carries a secret (a CSRF token,
// a session identifier) together with text an attacker can influence (a
// reflected query parameter, a search term) lets an attacker who can make
// the victim's browser send many requests and who can see the encrypted
// lengths guess the secret byte by byte from how well each guess
// compresses (BREACH; TLS hides the bytes, not their length). Don't wrap
// such responses, or mask the secret per response (XOR it with a fresh
// random pad sent beside it), keep secrets out of bodies that reflect
// input, or rate-limit; static files and responses without secrets are
// not affected.
//
// Threads: Compress's handler may be called from any number of server
// threads at once; its options are read-only after Compress returns.
// Everything of one request happens on its handler's thread, as the
// writer it wraps requires.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velport/http/handler.h"

namespace velport::http {

// The content codings the wrapper can produce.
enum class ContentEncoding {
  Zstd,    // "zstd" (RFC 8878)
  Brotli,  // "br" (RFC 7932)
  Gzip,    // "gzip" (RFC 1952)
};

// The coding's name in Content-Encoding: "zstd", "br", "gzip".
std::string_view ContentEncodingName(ContentEncoding e) noexcept;

// The media types Compress compresses by default: text/*, JSON, JavaScript,
// XML and SVG, wasm, YAML, TOML, uncompressed fonts (ttf, otf, eot) and
// icons, as patterns (see CompressOptions::Types). Images, audio, video,
// archives and woff/woff2 fonts are already compressed and left out.
std::vector<std::string> DefaultCompressibleTypes();

struct CompressOptions {
  // The encodings offered, the server's favourite first (it breaks ties
  // between equal q-values); one left out is never used. Default: zstd
  // (the fastest for its ratio), brotli, gzip. Empty: nothing is
  // compressed, but Vary is still added.
  std::vector<ContentEncoding> Encodings = {ContentEncoding::Zstd, ContentEncoding::Brotli, ContentEncoding::Gzip};
  // Compression levels, chosen for speed (a compressing server spends its
  // CPU per response): gzip 1..9, default 5 (what nginx setups commonly
  // use: most of 9's ratio at a third of its time); brotli 0..11, default 4;
  // zstd 1..19, default 3 (zstd's own default). Compress throws
  // std::invalid_argument for a level out of range.
  int GzipLevel = 5;
  int BrotliLevel = 4;
  int ZstdLevel = 3;
  // Bodies known to be shorter than this (complete when the handler
  // returns, or declared by Content-Length) go out as identity: below
  // about a kilobyte the coding's own framing and the CPU outweigh the
  // saving. Default 1 KiB; 0 compresses everything of a compressible type.
  // Up to this many bytes of each response are held back to decide, so a
  // large value costs memory per response in flight.
  size_t MinSize = 1024;
  // The media types to compress, compared with the response's
  // Content-Type without its parameters, case-insensitively: "text/html"
  // names one type, "text/*" every text type, "*+json" every type with
  // that suffix ("application/ld+json"). Default:
  // DefaultCompressibleTypes().
  std::vector<std::string> Types = DefaultCompressibleTypes();
};

// A handler that serves each request with `handler` and compresses its
// responses as described above. A null `handler` throws
// std::invalid_argument ("http: nil handler"), as do levels out of range.
HandlerPtr Compress(HandlerPtr handler, CompressOptions options = {});

}  // namespace velport::http
