// Serving files from the file system: a handler for a whole directory tree
// (FileServer) and a function for one file (ServeFile).
//
// Both answer GET and HEAD with the file's bytes, a Content-Type from the
// name's extension (see mime_types.h; otherwise sniffed from the first 512
// bytes, read once per version of the file and thread, unless the handler
// set one), Content-Length, Last-Modified, a weak ETag built from the size
// and the modification time, and "Accept-Ranges: bytes". They honour
// - If-None-Match and If-Modified-Since (304 Not Modified for GET and HEAD;
//   If-None-Match wins when both are present), If-Match and
//   If-Unmodified-Since (412 Precondition Failed);
// - a single byte range ("Range: bytes=0-99", "bytes=100-", "bytes=-100"):
//   206 Partial Content with Content-Range; a range that starts past the
//   end gets 416 with "Content-Range: bytes */<size>". A header with
//   several ranges is answered with the whole file (200), a malformed one
//   is ignored; If-Range with a date equal to Last-Modified keeps the
//   range, any other If-Range (an entity tag: ours is weak) drops it;
// - a directory: its "index.html", after a 301 to the path with a trailing
//   slash when the request's path has none (relative Location, query
//   kept). A directory without one is 403: there is no listing.
// - with FileServerOptions::Precompressed (ServeFileOptions::Precompressed
//   for ServeFile), a precompressed sibling of the file ("app.css.br")
//   for a client that accepts its coding.
// A file that changes while it is sent makes the response end early. The
// body is read in bounded chunks, never whole into memory.
//
// Threads: FileServer's handler may be called from any number of server
// threads at once. ServeFile runs on the handler's thread, as the
// ResponseWriter it writes to must.
#pragma once

#include <string>
#include <string_view>

#include "velport/http/handler.h"
#include "velport/http/request.h"

namespace velport::http {

struct FileServerOptions {
  // Whether a symbolic link below the root may lead to a file outside it.
  // By default such a request is refused with 403; links that stay inside
  // the root are followed either way.
  bool AllowSymlinksOutsideRoot = false;
  // Whether a file's precompressed sibling is served in its place to a
  // client that accepts its coding: for "app.css", "app.css.br" (br),
  // "app.css.zst" (zstd) or "app.css.gz" (gzip), the client's q-values
  // first, then that order. The sibling goes out as the file would (with
  // sendfile), with the original's Content-Type, "Content-Encoding", its
  // own Content-Length, Last-Modified and an ETag of its own (W/"...-br"),
  // and no Accept-Ranges. A request with a Range header is answered from
  // the original file, as identity, so that ranges always count the same
  // bytes; conditional requests compare against the validators of what
  // would be sent. A sibling that is not a regular file, cannot be read,
  // or is older than the original (stale) is passed over. Every answer
  // for a file then carries "Vary: Accept-Encoding". Off by default: each
  // request may cost up to three more opens, and the siblings are the
  // deployment's to make (a build step: brotli -k, zstd -k, gzip -k).
  bool Precompressed = false;
};

// A handler that serves the tree below the directory `root`: the request's
// Path "/a/b.txt" is the file <root>/a/b.txt. Nothing outside the root is
// ever opened for a request; refused with 404 Not Found, without telling
// why, are paths with a ".." segment, a NUL byte or a backslash, and
// targets with an encoded slash ("%2F") in their path; 403 Forbidden a
// symbolic link out of the root (unless allowed) and a file the process may
// not read. Methods other than GET and HEAD get 405 with "Allow: GET,
// HEAD". Only regular files and directories are served. The root is
// resolved (symbolic links included) when it is first found, so a root
// that does not exist yet answers 404 until it does, and a root reached
// through a symbolic link that is later pointed elsewhere keeps serving
// the directory it first led to.
HandlerPtr FileServer(std::string root, FileServerOptions options = {});

struct ServeFileOptions {
  // As FileServerOptions::Precompressed, for the one file: its siblings
  // beside it ("<path>.br", ".zst", ".gz"; a directory's "index.html.br"
  // and so on), chosen, checked and sent the same way. Off by default.
  bool Precompressed = false;
};

// Answers `r` with the file at `path` (a path of the file system, not
// checked against any root: the caller chose it), as described above,
// whatever the method. A request whose Path has a ".." segment is refused
// with 400, so that a path built carelessly from the request's cannot walk
// up the tree. A missing file is 404, one that may not be read 403.
void ServeFile(ResponseWriter& w, Request& r, std::string_view path, ServeFileOptions options = {});

}  // namespace velport::http
