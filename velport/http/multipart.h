// Multipart bodies (RFC 2046, and multipart/form-data, RFC 7578): a
// streaming reader that hands out one part at a time with bounded memory,
// and ParseMultipartForm, which reads a whole form into fields and files,
// keeping large files in unlinked temporary files.
//
// Threads: a MultipartReader, its parts, a MultipartForm and the streams
// MultipartFile::Open gives are plain objects for one thread at a time;
// the reader reads the request's Body, so it belongs to the handler's
// thread while the handler runs, as the Request does. A MultipartForm may
// outlive the handler (its files are its own), not the reader.
//
// File names are given as the client sent them: "../../etc/passwd",
// "C:\Users\a\b.txt" or an empty text are all possible. The library never
// uses one as a path, and neither should the caller without cleaning it
// first. The temporary file has a name of its own (none at all with
// O_TMPFILE), unlinked as soon as it is made.
//
//   MultipartReader mr(r);                       // streaming
//   for (;;) {
//     auto [part, err] = mr.NextPart();
//     if (err) return err.Is(ErrBodyTooLarge) ? BodyTooLarge(w, r) : WriteError(w, err.Message(), 400);
//     if (part == nullptr) break;                // the close delimiter
//     char buf[8192];
//     for (;;) {
//       auto [n, rerr] = part->Read(buf, sizeof buf);  // this part's bytes only
//       ...
//     }
//   }
//
//   auto [form, err] = ParseMultipartForm(r);    // all at once
//   std::string_view title = form.Fields.Get("title");
//   if (const MultipartFile* f = form.File("upload")) f->Open();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velport/base/error.h"
#include "velport/base/result.h"
#include "velport/http/body_limit.h"
#include "velport/http/header.h"
#include "velport/http/request.h"
#include "velport/http/url_values.h"

namespace velport::http {

// The failures of this file; each has its own message and compares with
// Error::Is. All but ErrBodyTooLarge (body_limit.h, for the size limits)
// are a client's fault, 400 material.
//
// "multipart: request Content-Type is not multipart/form-data" (or not
// multipart/* for the reader).
extern const Error ErrNotMultipart;
// "multipart: missing or invalid boundary": none in the Content-Type, or
// not 1 to 70 characters of the set RFC 2046 allows, or given twice.
extern const Error ErrMultipartBoundary;
// "multipart: unexpected end of body": the body ended before the close
// delimiter (inside a part, a header block, or before any delimiter).
extern const Error ErrMultipartTruncated;
// "multipart: part header too large": one part's header block is longer
// than MultipartOptions::MaxPartHeaderBytes.
extern const Error ErrMultipartHeaderTooLarge;
// "multipart: too many parts": more than MultipartOptions::MaxParts.
extern const Error ErrMultipartTooManyParts;
// The cause of every malformed-body error, whose own message says what was
// wrong ("multipart: malformed part header line", "multipart: expected CRLF
// after boundary", ...).
extern const Error ErrMultipartMalformed;

// The boundary of a multipart Content-Type value ("multipart/form-data;
// boundary=x" or boundary="a b"), checked as ErrMultipartBoundary says.
// ErrNotMultipart when the media type is not multipart/* (compared without
// case). Any thread.
Result<std::string> MultipartBoundary(std::string_view contentType);

// Limits of a MultipartReader. What stays in memory is a buffer of
// max(64 KiB, MaxPartHeaderBytes + 128) bytes and the current part's header
// fields, whatever the size of the parts.
struct MultipartOptions {
  // Parts at most; the next one fails with ErrMultipartTooManyParts.
  int MaxParts = 1000;
  // The bytes of one part's header block, line ends included; a longer
  // block fails with ErrMultipartHeaderTooLarge.
  size_t MaxPartHeaderBytes = 16 * 1024;
  // The whole body, delimiters included; -1 (the default) for no limit
  // beyond the server's own. Past it reads fail with ErrBodyTooLarge as a
  // MaxBytesReader's do (the request is marked Close), and so does a
  // declared Content-Length past it, before anything is read.
  int64_t MaxBodyBytes = -1;
};

class MultipartReader;
struct MultipartForm;

// One part, as MultipartReader::NextPart gives it: its header and a
// stream of its own bytes. Valid until the next NextPart call or the end
// of the reader; reading it after that reads whatever part is current.
class MultipartPart final : public Body {
 public:
  // The part's header fields, as sent.
  Header Headers;
  // The Content-Disposition parameters "name" and "filename" (a
  // "filename*" in UTF-8, RFC 5987, wins over "filename"), unquoted: a
  // backslash before '"' or '\' is dropped, other bytes are kept as sent
  // (browsers send '"' as %22, and it stays so). Empty when absent.
  std::string Name;
  std::string FileName;
  // A filename parameter was there, even an empty one (a form's file input
  // left empty): the part is a file.
  bool HasFileName = false;
  // The Content-Type field, as sent; empty when absent (which means
  // text/plain).
  std::string ContentType;

  // This part's bytes, up to the delimiter that ends it: 0 and no error at
  // its end. Fails as the reader does (sticky): ErrMultipartTruncated when
  // the body ends first, or the body's own read error.
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  friend class MultipartReader;
  explicit MultipartPart(MultipartReader& reader) : reader_(reader) {}
  MultipartReader& reader_;
};

// Reads a multipart request body part by part, with bounded memory (see
// MultipartOptions): the preamble before the first delimiter and the
// epilogue after the close delimiter are ignored (the epilogue is not
// read: the server drops it as it drops any unread body); whitespace
// after a boundary (transport padding) is skipped; a part ends at CRLF
// "--" boundary, which belongs to the delimiter, not to the part's bytes,
// and a line that only begins with the boundary is part bytes. Reads wait
// as Body::Read does: a client that stops sending holds them until the
// server's ReadTimeout, if one is set.
class MultipartReader {
 public:
  // Over r's body, with the boundary from its Content-Type. A missing or
  // bad boundary, a type other than multipart/*, or a declared length past
  // MaxBodyBytes is not an error yet: the first NextPart returns it.
  explicit MultipartReader(Request& r, const MultipartOptions& options = {});
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Skips what is left of the current part and returns the next one, or
  // null (and no error) after the close delimiter. Errors are sticky: the
  // reader fails the same way from then on. A header block must end with
  // an empty line; its fields are "Name: value" lines (no folding), and a
  // Content-Disposition it has must parse.
  Result<MultipartPart*> NextPart();

 private:
  friend class MultipartPart;
  enum class State { Preamble, Body, Done };
  // Part bytes into `out`: what comes before the next delimiter.
  Result<size_t> ReadData(char* out, size_t n);
  Error Fill();
  void Scan();
  enum class After { Undecided, NotDelimiter, Line, Close, Truncated };
  Error AfterDelimiter();
  Error ReadHeaderBlock();
  Error Fail(Error err);

  std::optional<MaxBytesReader> limit_;
  Body* src_ = nullptr;
  MultipartOptions options_;
  std::string delim_;  // CRLF "--" boundary
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
  // Of the buffered bytes [begin_, end_): the first safe_ are part bytes;
  // atDelim_: a delimiter starts right after them.
  size_t safe_ = 0;
  bool atDelim_ = false;
  bool eof_ = false;
  After after_ = After::Undecided;  // what follows the delimiter found
  State state_ = State::Preamble;
  int parts_ = 0;
  Error err_;
  MultipartPart part_;
};

// What ParseMultipartForm keeps besides the reader's limits.
struct MultipartFormOptions {
  // Reader limits. MaxBodyBytes defaults to 1 GiB here: a form is read
  // whole before the handler sees any of it.
  MultipartOptions Reader{.MaxBodyBytes = int64_t{1} << 30};
  // File bytes kept in memory, over all file parts together; a file that
  // would pass it goes to a temporary file (with what of it was in memory
  // already), and the memory it had is given back. A file in memory takes
  // its size in pages and no more: it is read into address space reserved
  // for the rest of the limit, so it never grows by a copy.
  int64_t MaxMemoryBytes = int64_t{32} << 20;
  // What the form keeps besides file contents: the names and values of
  // the non-file parts, and the header fields, names and file names of the
  // file parts, together. Past it the form fails with "multipart: form
  // fields too large", which Is ErrBodyTooLarge.
  int64_t MaxFieldBytes = int64_t{10} << 20;
  // Where temporary files are made (O_TMPFILE, else mkstemp and unlink at
  // once, mode 0600); empty: $TMPDIR, else /tmp.
  std::string TempDir;
};

// One file part of a parsed form: in memory, or on disk in the form's
// temporary file. The files of one form that go to disk share one
// unlinked file (so a form of many files costs one descriptor), each file
// a range of it; the file closes with the last MultipartFile that uses
// it.
class MultipartFile {
 public:
  MultipartFile() = default;
  ~MultipartFile();
  MultipartFile(MultipartFile&& o) noexcept;
  MultipartFile& operator=(MultipartFile&& o) noexcept;

  Header Headers;           // the part's header fields, as sent
  std::string Name;         // the form field's name
  std::string FileName;     // as sent: never a path to use as it is
  std::string ContentType;  // as sent; empty when absent
  int64_t Size = 0;

  // The contents, when kept in memory; empty for a file on disk.
  bool InMemory() const noexcept { return spill_ == nullptr; }
  std::string_view Bytes() const noexcept {
    return map_ != nullptr ? std::string_view(map_, static_cast<size_t>(Size)) : std::string_view(data_);
  }
  // On disk: the temporary file's descriptor, -1 when in memory, and
  // where in it the contents start; they are [Offset(), Offset() + Size).
  // Read it with pread: its position is the form's.
  int Fd() const noexcept;
  int64_t Offset() const noexcept { return offset_; }
  // A stream over the contents from their start, either way; several may
  // read at once. It must not outlive this MultipartFile.
  std::unique_ptr<Body> Open() const;

 private:
  friend Result<MultipartForm> ParseMultipartForm(Request& r, const MultipartFormOptions& options);
  struct Spill;  // the form's temporary file
  void Release() noexcept;
  // In memory: a small file in data_, a larger one in a mapping of its
  // own (map_, mapLen_ bytes), which grew without a copy as it came.
  std::string data_;
  char* map_ = nullptr;
  size_t mapLen_ = 0;
  std::shared_ptr<const Spill> spill_;
  int64_t offset_ = 0;
};

// A parsed multipart/form-data body. Movable; its temporary file closes
// (and, being unlinked, goes) when it is destroyed.
struct MultipartForm {
  Values Fields;                     // the non-file parts, in order
  std::vector<MultipartFile> Files;  // the file parts, in order

  // The first file part named `name`, or null.
  const MultipartFile* File(std::string_view name) const noexcept;
};

// Reads r's multipart/form-data body whole (ErrNotMultipart for another
// Content-Type, without reading). Parts without a name are read and
// dropped. On failure the form holds what was read before it. The errors:
// the reader's, ErrBodyTooLarge for the body or the fields past their
// limits, and "multipart: temporary file: ..." when a file cannot be made
// or written (ENOSPC, say: a server fault, not the client's).
Result<MultipartForm> ParseMultipartForm(Request& r, const MultipartFormOptions& options = {});

}  // namespace velport::http
