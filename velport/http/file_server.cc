#include "velport/http/file_server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "velport/base/ascii.h"
#include "velport/http/file_send_internal.h"
#include "velport/http/http_date_internal.h"
#include "velport/http/mime_types.h"
#include "velport/http/response.h"
#include "velport/http/sniff.h"

namespace velport::http {
namespace {

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  void Reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// An open file ready to serve, or the status that refuses it.
struct Opened {
  Fd fd;
  struct stat st {};
  int status = 0;  // 0: opened; else the answer (404, 403, 500)
};

// O_NONBLOCK: a FIFO that someone left in the tree must not hang the
// handler in open; regular files ignore the flag.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

int StatusForErrno(int e) noexcept {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

// Only regular files and directories are served; a device or a socket in the
// tree is treated as absent.
Opened Finish(Fd fd) {
  Opened o;
  if (::fstat(fd.get(), &o.st) != 0) {
    o.status = 500;
    return o;
  }
  if (!S_ISREG(o.st.st_mode) && !S_ISDIR(o.st.st_mode)) {
    o.status = 404;
    return o;
  }
  o.fd = std::move(fd);
  return o;
}

Opened Refused(int status) {
  Opened o;
  o.status = status;
  return o;
}


struct Root {
  Fd fd;             // O_PATH descriptor of the resolved root
  std::string real;  // its resolved path, no trailing slash ("/" for the root itself)
};

std::unique_ptr<Root> OpenRoot(const std::string& root) {
  char* real = ::realpath(root.c_str(), nullptr);
  if (real == nullptr) return nullptr;
  auto r = std::make_unique<Root>();
  r->real = real;
  std::free(real);
  r->fd = Fd(::open(r->real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!r->fd) return nullptr;
  return r;
}

bool Within(std::string_view path, std::string_view root) noexcept {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root &&
                          path[root.size()] == '/');
}

// openat2 with RESOLVE_BENEATH: the kernel resolves `rel` below the root
// and fails with EXDEV the moment a ".." or a symbolic link would leave it.
// Returns the descriptor or -errno (-ENOSYS where the call is missing).
int OpenBeneath(int rootFd, const char* rel) noexcept {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(kOpenFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, rootFd, rel, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR) return -errno;
  }
}

// The slow path, for what RESOLVE_BENEATH refuses although it may be fine
// (an absolute symbolic link that points back into the root) and for
// kernels without openat2: open without reading, ask the kernel where the
// descriptor really is, and only then open it for reading through the
// descriptor itself, so nothing can be swapped in between.
Opened OpenChecked(const Root& root, const char* rel) {
  Fd path(::openat(root.fd.get(), rel, O_PATH | O_CLOEXEC));
  if (!path) return Refused(StatusForErrno(errno));
  const std::string link = "/proc/self/fd/" + std::to_string(path.get());
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // Without /proc the target cannot be told safely: refuse.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return Refused(403);
  if (!Within(std::string_view(buf, static_cast<size_t>(n)), root.real)) return Refused(403);
  struct stat st {};
  if (::fstat(path.get(), &st) != 0) return Refused(500);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Refused(404);
  Fd fd(::open(link.c_str(), kOpenFlags));
  if (!fd) return Refused(StatusForErrno(errno));
  return Finish(std::move(fd));
}

Opened OpenBelowRoot(const Root& root, const std::string& rel, bool allowOutside) {
  if (allowOutside) {
    // ".." was refused before; symbolic links may go anywhere.
    Fd fd(::openat(root.fd.get(), rel.c_str(), kOpenFlags));
    if (!fd) return Refused(StatusForErrno(errno));
    return Finish(std::move(fd));
  }
  const int fd = OpenBeneath(root.fd.get(), rel.c_str());
  if (fd >= 0) return Finish(Fd(fd));
  if (fd == -EXDEV || fd == -ENOSYS || fd == -EPERM) return OpenChecked(root, rel.c_str());
  return Refused(StatusForErrno(-fd));
}


// Whether `path` has a ".." segment (as a whole segment, between slashes or
// at an end).
bool HasDotDot(std::string_view path) noexcept {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// The raw path of the target (before "?"): an escaped slash there would be
// decoded into Path as a separator the client did not send as one.
bool HasEncodedSlash(std::string_view target) noexcept {
  const size_t q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  for (size_t i = 0; i + 2 < target.size(); ++i)
    if (target[i] == '%' && target[i + 1] == '2' && (target[i + 2] == 'f' || target[i + 2] == 'F')) return true;
  return false;
}

bool HostilePath(const Request& r) noexcept {
  const std::string_view p = r.Path;
  return p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos || HasDotDot(p) ||
         HasEncodedSlash(r.RequestURI);
}

void AppendEscapedSegment(std::string_view seg, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : seg) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// 301 from "/a/dir" to "dir/". Relative, so it stays right when the file
// server is mounted below a prefix that a wrapper stripped; "./" keeps a
// segment with a colon from reading as a scheme.
void RedirectToSlash(ResponseWriter& w, const Request& r) {
  std::string_view p = r.Path;
  const size_t slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string location = "./";
  AppendEscapedSegment(last, location);
  location.push_back('/');
  if (!r.RawQuery.empty()) {
    location.push_back('?');
    location.append(r.RawQuery);
  }
  w.Headers().Set("Location", location);
  w.WriteHeader(301);
}


// Splits a list of entity tags ("W/\"a\", \"b\"" or "*") and reports
// whether one matches `etag`, by weak comparison (the W/ ignored) or strong
// comparison (both must be strong).
bool ETagListMatches(std::string_view list, std::string_view etag, bool strong) {
  auto opaque = [](std::string_view t, bool& weak) {
    weak = t.substr(0, 2) == "W/";
    if (weak) t.remove_prefix(2);
    return t;
  };
  bool ourWeak = false;
  const std::string_view ours = opaque(etag, ourWeak);
  while (!list.empty()) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) break;
    if (list.front() == '*') return true;
    bool weak = false;
    std::string_view t = opaque(list, weak);
    // An entity tag is a quoted string without escapes: up to the second quote.
    if (t.empty() || t.front() != '"') return false;
    const size_t close = t.find('"', 1);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = t.substr(0, close + 1);
    list = t.substr(close + 1);
    if (tag == ours && (!strong || (!weak && !ourWeak))) return true;
  }
  return false;
}

enum class Precondition { Proceed, NotModified, Failed };

Precondition CheckPreconditions(const Request& r, std::string_view etag, int64_t mtime) {
  const Header& h = r.Headers;
  const bool getOrHead = r.Method == "GET" || r.Method == "HEAD";
  if (h.Has("If-Match")) {
    if (!ETagListMatches(h.Get("If-Match"), etag, /*strong=*/true)) return Precondition::Failed;
  } else if (h.Has("If-Unmodified-Since")) {
    const auto since = internal::ParseHttpDate(h.Get("If-Unmodified-Since"));
    if (since && mtime > *since) return Precondition::Failed;
  }
  if (h.Has("If-None-Match")) {
    if (ETagListMatches(h.Get("If-None-Match"), etag, /*strong=*/false))
      return getOrHead ? Precondition::NotModified : Precondition::Failed;
  } else if (getOrHead && mtime > 0 && h.Has("If-Modified-Since")) {
    // Last-Modified has whole seconds, so compare whole seconds.
    const auto since = internal::ParseHttpDate(h.Get("If-Modified-Since"));
    if (since && mtime <= *since) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}


struct Range {
  enum Kind { Whole, Single, Unsatisfiable } kind = Whole;
  int64_t start = 0;
  int64_t length = 0;
};

std::string_view TrimOWS(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only, at most 18 of them so that nothing overflows.
std::optional<int64_t> ParseCount(std::string_view s) noexcept {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Reads "bytes=a-b, c-, -n" against a file of `size` bytes. Whole for a
// header that is malformed or names several satisfiable ranges (serving
// those would need a multipart body), Unsatisfiable when no range
// overlaps the file.
Range ParseRange(std::string_view header, int64_t size) {
  header = TrimOWS(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !EqualFold(header.substr(0, kUnit.size()), kUnit)) return {};
  header.remove_prefix(kUnit.size());
  Range found;
  int satisfiable = 0;
  bool any = false;
  while (true) {
    const size_t comma = header.find(',');
    const std::string_view spec = TrimOWS(header.substr(0, comma));
    if (!spec.empty()) {
      any = true;
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return {};
      const std::string_view first = TrimOWS(spec.substr(0, dash));
      const std::string_view last = TrimOWS(spec.substr(dash + 1));
      int64_t start = 0, end = 0;  // end inclusive
      if (first.empty()) {
        const auto n = ParseCount(last);
        if (!n) return {};
        // A suffix: the last n bytes, the whole file if it is shorter.
        if (*n > 0 && size > 0) {
          start = *n >= size ? 0 : size - *n;
          end = size - 1;
          ++satisfiable;
          found = {Range::Single, start, end - start + 1};
        }
      } else {
        const auto a = ParseCount(first);
        if (!a) return {};
        std::optional<int64_t> b;
        if (!last.empty()) {
          b = ParseCount(last);
          if (!b || *b < *a) return {};
        }
        if (*a < size) {
          start = *a;
          end = b && *b < size ? *b : size - 1;
          ++satisfiable;
          found = {Range::Single, start, end - start + 1};
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (!any) return {};
  if (satisfiable == 0) return {Range::Unsatisfiable, 0, 0};
  if (satisfiable > 1) return {};
  return found;
}

// If-Range: a date keeps the range when it is the file's Last-Modified
// exactly; an entity tag would need a strong match, and ours is weak.
bool IfRangeAllows(const Request& r, int64_t mtime) {
  if (!r.Headers.Has("If-Range")) return true;
  const std::string_view v = TrimOWS(r.Headers.Get("If-Range"));
  if (v.empty() || v.front() == '"' || v.substr(0, 2) == "W/") return false;
  const auto date = internal::ParseHttpDate(v);
  return date && mtime > 0 && *date == mtime;
}


std::string WeakETag(const struct stat& st) {
  std::string tag = "W/\"";
  internal::AppendHex(tag, static_cast<uint64_t>(st.st_size));
  tag.push_back('-');
  const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  internal::AppendHex(tag, static_cast<uint64_t>(ns));
  tag.push_back('"');
  return tag;
}

void ServeContent(ResponseWriter& w, const Request& r, const Opened& f, std::string_view name) {
  const int64_t size = static_cast<int64_t>(f.st.st_size);
  const int64_t mtime = static_cast<int64_t>(f.st.st_mtim.tv_sec);
  const std::string etag = WeakETag(f.st);
  Header& h = w.Headers();

  const Precondition pre = CheckPreconditions(r, etag, mtime);
  if (pre == Precondition::Failed) {
    WriteError(w, "412 Precondition Failed", 412);
    return;
  }
  // Validators go on the 304 too, so that a cache can refresh its copy.
  h.Set("ETag", etag);
  if (mtime > 0) {
    char date[29];
    internal::FormatHttpDate(mtime, date);
    h.Set("Last-Modified", std::string_view(date, sizeof date));
  }
  if (pre == Precondition::NotModified) {
    h.Del("Content-Type");
    h.Del("Content-Length");
    w.WriteHeader(304);
    return;
  }

  if (!h.Has("Content-Type")) {
    std::string_view type = TypeByExtension(PathExtension(name));
    if (type.empty()) {
      char head[512];
      ssize_t n;
      do n = ::pread(f.fd.get(), head, sizeof head, 0);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        WriteError(w, "500 Internal Server Error", 500);
        return;
      }
      type = DetectContentType(std::string_view(head, static_cast<size_t>(n)));
    }
    h.Set("Content-Type", type);
  }
  h.Set("Accept-Ranges", "bytes");

  Range range;
  const bool getOrHead = r.Method == "GET" || r.Method == "HEAD";
  if (getOrHead && r.Headers.Has("Range") && IfRangeAllows(r, mtime))
    range = ParseRange(r.Headers.Get("Range"), size);
  if (range.kind == Range::Unsatisfiable) {
    std::string cr = "bytes */";
    internal::AppendDecimal(cr, static_cast<uint64_t>(size));
    h.Set("Content-Range", cr);
    WriteError(w, "416 Requested Range Not Satisfiable", 416);
    return;
  }
  int64_t offset = 0, length = size;
  int status = 200;
  if (range.kind == Range::Single) {
    offset = range.start;
    length = range.length;
    status = 206;
    std::string cr = "bytes ";
    internal::AppendDecimal(cr, static_cast<uint64_t>(offset));
    cr.push_back('-');
    internal::AppendDecimal(cr, static_cast<uint64_t>(offset + length - 1));
    cr.push_back('/');
    internal::AppendDecimal(cr, static_cast<uint64_t>(size));
    h.Set("Content-Range", cr);
  }
  std::string cl;
  internal::AppendDecimal(cl, static_cast<uint64_t>(length));
  h.Set("Content-Length", cl);
  w.WriteHeader(status);
  if (r.Method == "HEAD") return;
  // A failure here means the client left or the file shrank; the response
  // is already cut short and there is no one left to tell.
  (void)internal::SendFileRange(w, f.fd.get(), offset, length);
}

void RefuseWith(ResponseWriter& w, Request& r, int status) {
  switch (status) {
    case 404: NotFound(w, r); break;
    case 403: WriteError(w, "403 Forbidden", 403); break;
    default: WriteError(w, "500 Internal Server Error", 500); break;
  }
}

bool EndsWithSlash(std::string_view p) noexcept { return !p.empty() && p.back() == '/'; }

class FileServerHandler final : public Handler {
 public:
  FileServerHandler(std::string root, FileServerOptions options)
      : rootPath_(std::move(root)), options_(options) {
    (void)GetRoot();
  }

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.Method != "GET" && r.Method != "HEAD") {
      w.Headers().Set("Allow", "GET, HEAD");
      WriteError(w, "405 Method Not Allowed", 405);
      return;
    }
    const std::string_view path = r.Path.empty() ? std::string_view("/") : std::string_view(r.Path);
    if (path.front() != '/' || HostilePath(r)) return NotFound(w, r);
    const Root* root = GetRoot();
    if (root == nullptr) return NotFound(w, r);

    // Relative to the root's descriptor: the kernel resolves it below there.
    const size_t start = path.find_first_not_of('/');
    std::string rel = start == std::string_view::npos ? std::string(".") : std::string(path.substr(start));
    Opened f = OpenBelowRoot(*root, rel, options_.AllowSymlinksOutsideRoot);
    if (f.status != 0) return RefuseWith(w, r, f.status);
    if (S_ISDIR(f.st.st_mode)) {
      if (!EndsWithSlash(path)) return RedirectToSlash(w, r);
      if (rel.back() != '/') rel.push_back('/');
      rel += "index.html";
      f = OpenBelowRoot(*root, rel, options_.AllowSymlinksOutsideRoot);
      if (f.status == 404 || (f.status == 0 && !S_ISREG(f.st.st_mode))) return RefuseWith(w, r, 403);
      if (f.status != 0) return RefuseWith(w, r, f.status);
    }
    ServeContent(w, r, f, rel);
  }

 private:
  // Resolved once it exists; never replaced afterwards, so a plain
  // acquire load serves every later request.
  const Root* GetRoot() {
    if (const Root* r = root_.load(std::memory_order_acquire)) return r;
    std::lock_guard lock(mu_);
    if (const Root* r = root_.load(std::memory_order_relaxed)) return r;
    owned_ = OpenRoot(rootPath_);
    root_.store(owned_.get(), std::memory_order_release);
    return owned_.get();
  }

  const std::string rootPath_;
  const FileServerOptions options_;
  std::mutex mu_;
  std::unique_ptr<Root> owned_;
  std::atomic<const Root*> root_{nullptr};
};

}  // namespace

HandlerPtr FileServer(std::string root, FileServerOptions options) {
  return std::make_shared<FileServerHandler>(std::move(root), options);
}

void ServeFile(ResponseWriter& w, Request& r, std::string_view path) {
  if (HasDotDot(r.Path)) {
    WriteError(w, "invalid URL path", 400);
    return;
  }
  std::string name(path);
  Opened f = [&] {
    Fd fd(::open(name.c_str(), kOpenFlags));
    return fd ? Finish(std::move(fd)) : Refused(StatusForErrno(errno));
  }();
  if (f.status != 0) return RefuseWith(w, r, f.status);
  if (S_ISDIR(f.st.st_mode)) {
    if (!EndsWithSlash(r.Path)) return RedirectToSlash(w, r);
    Fd fd(::openat(f.fd.get(), "index.html", kOpenFlags));
    if (!fd) return RefuseWith(w, r, errno == ENOENT ? 403 : StatusForErrno(errno));
    f = Finish(std::move(fd));
    if (f.status != 0 || !S_ISREG(f.st.st_mode)) return RefuseWith(w, r, 403);
    name = "index.html";
  }
  ServeContent(w, r, f, name);
}

}  // namespace velport::http
