#include "velport/http/multipart.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "velport/base/ascii.h"
#include "velport/base/percent.h"

namespace velport::http {

const Error ErrNotMultipart = Error::New("multipart: request Content-Type is not multipart/form-data");
const Error ErrMultipartBoundary = Error::New("multipart: missing or invalid boundary");
const Error ErrMultipartTruncated = Error::New("multipart: unexpected end of body");
const Error ErrMultipartHeaderTooLarge = Error::New("multipart: part header too large");
const Error ErrMultipartTooManyParts = Error::New("multipart: too many parts");
const Error ErrMultipartMalformed = Error::New("multipart: malformed body");

namespace {

Error Malformed(std::string what) { return Error::Wrap("multipart: " + std::move(what), ErrMultipartMalformed); }

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A tchar of RFC 9110: what header names and parameter names are made of.
bool IsTokenChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) noexcept { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// Bytes a field value may not hold: controls but for the tab.
bool IsControl(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// The "; name=value" parameters after a media or disposition type, values
// as tokens or quoted strings. A backslash in a quoted string escapes only
// '"' and '\': browsers send file names unescaped, and a Windows path
// ("C:\dir\a.txt") should keep its backslashes. False on bad syntax or a
// parameter given twice (two readers of one header must not disagree).
bool ParseParams(std::string_view s, Params& out) {
  for (;;) {
    s = Trim(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s = Trim(s.substr(1));
    if (s.empty()) return true;  // a trailing ';'
    const size_t eq = s.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = Trim(s.substr(0, eq));
    if (!IsToken(name)) return false;
    s = Trim(s.substr(eq + 1));
    std::string value;
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      for (;; ++i) {
        if (i >= s.size()) return false;  // no closing quote
        const char c = s[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
          value.push_back(s[++i]);
          continue;
        }
        if (IsControl(c)) return false;
        value.push_back(c);
      }
      s.remove_prefix(i + 1);
    } else {
      size_t i = 0;
      while (i < s.size() && s[i] != ';' && !IsBlank(s[i])) {
        if (s[i] == '"' || IsControl(s[i])) return false;
        ++i;
      }
      if (i == 0) return false;
      value.assign(s.substr(0, i));
      s.remove_prefix(i);
    }
    for (const auto& [n, v] : out)
      if (EqualFold(n, name)) return false;
    out.emplace_back(std::string(name), std::move(value));
  }
}

const std::string* FindParam(const Params& params, std::string_view name) {
  for (const auto& [n, v] : params)
    if (EqualFold(n, name)) return &v;
  return nullptr;
}

// The media type before any parameters, and the parameters' text.
std::pair<std::string_view, std::string_view> SplitType(std::string_view value) noexcept {
  const size_t semi = value.find(';');
  if (semi == std::string_view::npos) return {Trim(value), {}};
  return {Trim(value.substr(0, semi)), value.substr(semi)};
}

// bchars of RFC 2046, space included (never last).
bool IsValidBoundary(std::string_view b) noexcept {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    (c != '\0' && std::strchr("'()+_,-./:=? ", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

// An RFC 5987 ext-value ("UTF-8''%e2%82%ac.txt") decoded; nullopt for
// another charset or bad syntax.
std::optional<std::string> DecodeExtValue(std::string_view v) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string_view charset = v.substr(0, q1);
  if (!EqualFold(charset, "UTF-8") && !EqualFold(charset, "US-ASCII")) return std::nullopt;
  std::string out;
  if (!PercentDecode(v.substr(q2 + 1), out)) return std::nullopt;
  return out;
}

constexpr size_t kMinBuffer = 64 * 1024;

}  // namespace

Result<std::string> MultipartBoundary(std::string_view contentType) {
  const auto [type, rest] = SplitType(contentType);
  constexpr std::string_view kPrefix = "multipart/";
  if (type.size() <= kPrefix.size() || !EqualFold(type.substr(0, kPrefix.size()), kPrefix) ||
      !IsToken(type.substr(kPrefix.size())))
    return {{}, ErrNotMultipart};
  Params params;
  if (!ParseParams(rest, params)) return {{}, ErrMultipartBoundary};
  const std::string* b = FindParam(params, "boundary");
  if (b == nullptr || !IsValidBoundary(*b)) return {{}, ErrMultipartBoundary};
  return {*b, {}};
}

// ---- The reader ----

MultipartReader::MultipartReader(Request& r, const MultipartOptions& options)
    : options_(options), part_(*this) {
  auto [boundary, err] = MultipartBoundary(r.Headers.Get("Content-Type"));
  if (err) {
    err_ = err;
    return;
  }
  if (options_.MaxBodyBytes >= 0) {
    if (r.ContentLength > options_.MaxBodyBytes) {
      err_ = ErrBodyTooLarge;
      return;
    }
    limit_.emplace(r, options_.MaxBodyBytes);
  }
  src_ = r.body;
  delim_ = "\r\n--" + boundary;
  cap_ = std::max(kMinBuffer, options_.MaxPartHeaderBytes + 128);
  buf_.reset(new char[cap_]);
  // The first delimiter may open the body: with a CRLF before the body,
  // every delimiter has one, and what comes before the first is a
  // preamble like any other.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
  Scan();
}

MultipartReader::~MultipartReader() = default;

Error MultipartReader::Fail(Error err) {
  err_ = err;
  return err;
}

Error MultipartReader::Fill() {
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (src_ == nullptr) {
    eof_ = true;
    return {};
  }
  // Only an undecided tail (shorter than a delimiter) or a header line
  // shorter than the limit is ever kept: there is room.
  auto [n, err] = src_->Read(buf_.get() + end_, cap_ - end_);
  end_ += n;
  if (err) return err;
  if (n == 0) eof_ = true;
  return {};
}

// Finds where the buffered part bytes end: at a delimiter whose kind is
// known, or before a tail that could still become one.
void MultipartReader::Scan() {
  const std::string_view v(buf_.get() + begin_, end_ - begin_);
  size_t from = 0;
  for (;;) {
    const size_t p = v.find(delim_, from);
    if (p == std::string_view::npos) {
      // A delimiter that started before the last delim_.size() - 1 bytes
      // would have been found; one may start at a CR among them.
      const size_t tail = v.size() - std::min(v.size(), delim_.size() - 1);
      const size_t cr = v.find('\r', std::max(tail, from));
      safe_ = cr == std::string_view::npos ? v.size() : cr;
      atDelim_ = false;
      return;
    }
    const std::string_view rest = v.substr(p + delim_.size());
    After kind = After::Undecided;
    if (rest.empty()) {
      kind = eof_ ? After::Truncated : After::Undecided;
    } else if (rest[0] == '-') {
      if (rest.size() < 2) kind = eof_ ? After::Truncated : After::Undecided;
      else kind = rest[1] == '-' ? After::Close : After::NotDelimiter;
    } else if (IsBlank(rest[0]) || rest[0] == '\r' || rest[0] == '\n') {
      kind = After::Line;
    } else {
      kind = After::NotDelimiter;  // "--boundaryX": a longer line, part bytes
    }
    if (kind == After::NotDelimiter) {
      from = p + 1;
      continue;
    }
    safe_ = p;
    atDelim_ = kind != After::Undecided;
    after_ = kind;
    return;
  }
}

Result<size_t> MultipartReader::ReadData(char* out, size_t n) {
  if (err_) return {0, err_};
  if (state_ == State::Done || n == 0) return {0, {}};
  for (;;) {
    if (safe_ > 0) {
      const size_t k = std::min(n, safe_);
      if (out != nullptr) std::memcpy(out, buf_.get() + begin_, k);
      begin_ += k;
      safe_ -= k;
      return {k, {}};
    }
    if (atDelim_) return {0, {}};
    if (eof_) return {0, Fail(ErrMultipartTruncated)};
    if (Error err = Fill()) return {0, Fail(err)};
    Scan();
  }
}

// Takes the delimiter at begin_ and what ends its line: the close
// delimiter, or transport padding and the line end.
Error MultipartReader::AfterDelimiter() {
  if (after_ == After::Truncated) return Fail(ErrMultipartTruncated);
  begin_ += delim_.size();
  atDelim_ = false;
  if (after_ == After::Close) {
    state_ = State::Done;  // the epilogue is not read
    return {};
  }
  // Padding of any length is skipped without being kept.
  for (;;) {
    while (begin_ < end_ && IsBlank(buf_[begin_])) ++begin_;
    if (begin_ < end_ && (buf_[begin_] != '\r' || end_ - begin_ >= 2)) break;
    if (eof_) return Fail(ErrMultipartTruncated);
    if (Error err = Fill()) return Fail(err);
  }
  if (buf_[begin_] == '\n') {
    begin_ += 1;
  } else if (buf_[begin_] == '\r' && buf_[begin_ + 1] == '\n') {
    begin_ += 2;
  } else {
    return Fail(Malformed("expected CRLF after boundary"));
  }
  return {};
}

Error MultipartReader::ReadHeaderBlock() {
  MultipartPart& p = part_;
  p.Headers.Clear();
  p.Name.clear();
  p.FileName.clear();
  p.HasFileName = false;
  p.ContentType.clear();
  size_t used = 0;
  for (;;) {
    const std::string_view v(buf_.get() + begin_, end_ - begin_);
    const size_t nl = v.find('\n');
    if (nl == std::string_view::npos) {
      if (used + v.size() > options_.MaxPartHeaderBytes) return Fail(ErrMultipartHeaderTooLarge);
      if (eof_) return Fail(ErrMultipartTruncated);
      if (Error err = Fill()) return Fail(err);
      continue;
    }
    used += nl + 1;
    if (used > options_.MaxPartHeaderBytes) return Fail(ErrMultipartHeaderTooLarge);
    std::string_view line = v.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    begin_ += nl + 1;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    // A line that starts with a blank would fold onto the last one, which
    // multipart headers do not allow.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
      return Fail(Malformed("malformed part header line"));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), IsControl)) return Fail(Malformed("malformed part header line"));
    p.Headers.Add(line.substr(0, colon), value);
  }
  p.ContentType = p.Headers.Get("Content-Type");
  if (p.Headers.Has("Content-Disposition")) {
    Params params;
    const auto [type, rest] = SplitType(p.Headers.Get("Content-Disposition"));
    if (!IsToken(type) || !ParseParams(rest, params)) return Fail(Malformed("malformed Content-Disposition"));
    if (const std::string* name = FindParam(params, "name")) p.Name = *name;
    if (const std::string* fn = FindParam(params, "filename")) {
      p.FileName = *fn;
      p.HasFileName = true;
    }
    if (const std::string* ext = FindParam(params, "filename*")) {
      if (auto decoded = DecodeExtValue(*ext)) {
        p.FileName = std::move(*decoded);
        p.HasFileName = true;
      }
    }
  }
  return {};
}

Result<MultipartPart*> MultipartReader::NextPart() {
  if (err_) return {nullptr, err_};
  if (state_ == State::Done) return {nullptr, {}};
  // The rest of this part (or the preamble), dropped as it comes.
  for (;;) {
    auto [n, err] = ReadData(nullptr, cap_);
    if (err) return {nullptr, err};
    if (n == 0) break;
  }
  if (Error err = AfterDelimiter()) return {nullptr, err};
  if (state_ == State::Done) return {nullptr, {}};
  if (++parts_ > options_.MaxParts) return {nullptr, Fail(ErrMultipartTooManyParts)};
  if (Error err = ReadHeaderBlock()) return {nullptr, err};
  state_ = State::Body;
  Scan();
  return {&part_, {}};
}

Result<size_t> MultipartPart::Read(char* buf, size_t n) {
  if (reader_.state_ != MultipartReader::State::Body) return {0, reader_.err_};
  return reader_.ReadData(buf, n);
}

// ---- Parsing a whole form ----

namespace {

class MemoryBody final : public Body {
 public:
  explicit MemoryBody(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return {k, {}};
  }

 private:
  std::string_view data_;
};

class FileBody final : public Body {
 public:
  FileBody(int fd, int64_t start, int64_t size) : fd_(fd), start_(start), size_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (err_) return {0, err_};
    const auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - off_));
    if (want == 0) return {0, {}};
    for (;;) {
      const ssize_t got = ::pread(fd_, buf, want, start_ + off_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        err_ = Error::Syscall("multipart: read temporary file", errno);
        return {0, err_};
      }
      if (got == 0) {
        err_ = Error::New("unexpected EOF");
        return {0, err_};
      }
      off_ += got;
      return {static_cast<size_t>(got), {}};
    }
  }

 private:
  int fd_;
  int64_t start_;
  int64_t size_;
  int64_t off_ = 0;
  Error err_;
};

// A file of no name in `dir`, open for reading and writing, gone from the
// directory before this returns (so nothing is left behind, whatever
// happens to the process).
Result<int> MakeTempFile(const std::string& dir) {
  std::string d = dir;
  if (d.empty()) {
    const char* env = ::getenv("TMPDIR");
    d = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  const int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, 0600);
  if (fd >= 0) return {fd, {}};
  // File systems without O_TMPFILE refuse it in one of these ways.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return {-1, Error::Syscall("multipart: temporary file in " + d, errno)};
  std::string path = d + "/velport-upload-XXXXXX";
  const int tfd = ::mkostemp(path.data(), O_CLOEXEC);
  if (tfd < 0) return {-1, Error::Syscall("multipart: temporary file in " + d, errno)};
  ::unlink(path.c_str());
  return {tfd, {}};
}

Error WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return Error::Syscall("multipart: write temporary file", errno);
    p += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

Error FieldsTooLarge() { return Error::Wrap("multipart: form fields too large", ErrBodyTooLarge); }

int64_t HeaderBytes(const Header& h) {
  int64_t n = 0;
  for (const auto& [name, value] : h.Fields()) n += static_cast<int64_t>(name.size() + value.size());
  return n;
}

constexpr size_t kChunk = 64 * 1024;

size_t PageRound(size_t n) {
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// Address space for up to `n` bytes, of which only the pages written will
// count; null when none could be had.
char* Reserve(size_t n) {
  void* p = ::mmap(nullptr, PageRound(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

}  // namespace

struct MultipartFile::Spill {
  explicit Spill(int f) : fd(f) {}
  ~Spill() { ::close(fd); }
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;
  int fd;
};

void MultipartFile::Release() noexcept {
  if (map_ != nullptr) ::munmap(map_, mapLen_);
  map_ = nullptr;
  mapLen_ = 0;
  spill_.reset();
}

int MultipartFile::Fd() const noexcept { return spill_ != nullptr ? spill_->fd : -1; }

MultipartFile::~MultipartFile() { Release(); }

MultipartFile::MultipartFile(MultipartFile&& o) noexcept
    : Headers(std::move(o.Headers)),
      Name(std::move(o.Name)),
      FileName(std::move(o.FileName)),
      ContentType(std::move(o.ContentType)),
      Size(o.Size),
      data_(std::move(o.data_)),
      map_(std::exchange(o.map_, nullptr)),
      mapLen_(std::exchange(o.mapLen_, 0)),
      spill_(std::move(o.spill_)),
      offset_(o.offset_) {}

MultipartFile& MultipartFile::operator=(MultipartFile&& o) noexcept {
  if (this != &o) {
    Release();
    Headers = std::move(o.Headers);
    Name = std::move(o.Name);
    FileName = std::move(o.FileName);
    ContentType = std::move(o.ContentType);
    Size = o.Size;
    data_ = std::move(o.data_);
    map_ = std::exchange(o.map_, nullptr);
    mapLen_ = std::exchange(o.mapLen_, 0);
    spill_ = std::move(o.spill_);
    offset_ = o.offset_;
  }
  return *this;
}

std::unique_ptr<Body> MultipartFile::Open() const {
  if (spill_ == nullptr) return std::make_unique<MemoryBody>(Bytes());
  return std::make_unique<FileBody>(spill_->fd, offset_, Size);
}

const MultipartFile* MultipartForm::File(std::string_view name) const noexcept {
  for (const MultipartFile& f : Files)
    if (f.Name == name) return &f;
  return nullptr;
}

Result<MultipartForm> ParseMultipartForm(Request& r, const MultipartFormOptions& options) {
  MultipartForm form;
  if (!EqualFold(SplitType(r.Headers.Get("Content-Type")).first, "multipart/form-data")) return {{}, ErrNotMultipart};
  MultipartReader mr(r, options.Reader);
  int64_t memLeft = std::max<int64_t>(options.MaxMemoryBytes, 0);
  int64_t fieldsLeft = std::max<int64_t>(options.MaxFieldBytes, 0);
  const auto chunk = std::make_unique<char[]>(kChunk);
  std::shared_ptr<MultipartFile::Spill> spill;  // made when first needed
  int64_t spillEnd = 0;
  for (;;) {
    auto [part, err] = mr.NextPart();
    if (err) return {std::move(form), err};
    if (part == nullptr) return {std::move(form), {}};
    if (part->Name.empty()) continue;  // not a form field; skipped by the next NextPart
    if (!part->HasFileName) {
      std::string value;
      for (;;) {
        auto [n, rerr] = part->Read(chunk.get(), kChunk);
        if (rerr) return {std::move(form), rerr};
        if (n == 0) break;
        if (static_cast<int64_t>(part->Name.size() + value.size() + n) > fieldsLeft)
          return {std::move(form), FieldsTooLarge()};
        value.append(chunk.get(), n);
      }
      const auto used = static_cast<int64_t>(part->Name.size() + value.size());
      if (used > fieldsLeft) return {std::move(form), FieldsTooLarge()};
      fieldsLeft -= used;
      form.Fields.Add(part->Name, std::move(value));
      continue;
    }
    // A file's header fields stay with it: they count as field bytes.
    const int64_t meta = HeaderBytes(part->Headers) + static_cast<int64_t>(part->Name.size() + part->FileName.size());
    if (meta > fieldsLeft) return {std::move(form), FieldsTooLarge()};
    fieldsLeft -= meta;
    MultipartFile f;
    f.Headers = part->Headers;
    f.Name = part->Name;
    f.FileName = part->FileName;
    f.ContentType = part->ContentType;
    size_t held = 0;  // bytes in f.map_
    for (;;) {
      auto [n, rerr] = part->Read(chunk.get(), kChunk);
      if (rerr) return {std::move(form), rerr};
      if (n == 0) break;
      f.Size += static_cast<int64_t>(n);
      if (f.spill_ == nullptr && static_cast<int64_t>(n) <= memLeft) {
        if (f.map_ == nullptr) {
          f.mapLen_ = PageRound(static_cast<size_t>(memLeft));
          f.map_ = Reserve(f.mapLen_);
        }
        if (f.map_ != nullptr) {
          std::memcpy(f.map_ + held, chunk.get(), n);
          held += n;
          memLeft -= static_cast<int64_t>(n);
          continue;
        }
        f.mapLen_ = 0;  // no address space: to disk
      }
      if (f.spill_ == nullptr) {
        // Spill: what was in memory goes first, and its memory back.
        if (spill == nullptr) {
          auto [fd, ferr] = MakeTempFile(options.TempDir);
          if (ferr) return {std::move(form), ferr};
          spill = std::make_shared<MultipartFile::Spill>(fd);
        }
        if (Error werr = WriteAll(spill->fd, f.map_, held)) return {std::move(form), werr};
        f.Release();
        f.spill_ = spill;
        f.offset_ = spillEnd;
        spillEnd += static_cast<int64_t>(held);
        memLeft += static_cast<int64_t>(held);
      }
      if (Error werr = WriteAll(spill->fd, chunk.get(), n)) return {std::move(form), werr};
      spillEnd += static_cast<int64_t>(n);
    }
    if (f.map_ != nullptr) {
      if (held <= kChunk) {
        // A small file is worth a copy to give its pages back.
        f.data_.assign(f.map_, held);
        ::munmap(f.map_, f.mapLen_);
        f.map_ = nullptr;
        f.mapLen_ = 0;
      } else if (const size_t keep = PageRound(held); keep < f.mapLen_) {
        ::munmap(f.map_ + keep, f.mapLen_ - keep);
        f.mapLen_ = keep;
      }
    }
    form.Files.push_back(std::move(f));
  }
}

}  // namespace velport::http
