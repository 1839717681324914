#include "velport/http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "velport/http/compress.h"
#include "velport/http/internal/encoding/accept_encoding.h"
#include "velport/http/internal/files/file_open.h"
#include "velport/http/internal/files/file_request.h"
#include "velport/http/internal/files/file_send.h"
#include "velport/http/internal/wire/location.h"
#include "velport/http/internal/wire/completion.h"
#include "velport/http/internal/files/sniffed_type.h"
#include "velport/http/mime_types.h"

namespace velport::http {
namespace {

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

// What a path segment may carry unescaped in a Location value; "/" is not
// among them, as it would split the segment.
constexpr std::string_view kSegmentAsIs = "-_.~!$&'()*+,;=:@";

// 301 from "/a/dir" to "dir/". Relative, so it stays right when the file
// server is mounted below a prefix that a wrapper stripped; "./" keeps a
// segment with a colon from reading as a scheme.
void RedirectToSlash(ResponseWriter& w, const Request& r) {
  std::string_view p = r.Path;
  const size_t slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string location = "./";
  internal::AppendPercentEscaped(last, kSegmentAsIs, location);
  location.push_back('/');
  if (!r.RawQuery.empty()) {
    location.push_back('?');
    // As received, but bytes outside ASCII escaped so the header stays ASCII.
    internal::AppendNonASCIIEscaped(r.RawQuery, /*upperHex=*/true, location);
  }
  w.Headers().Set("Location", location);
  w.WriteHeader(301);
}

// Cheap to make and to compare: a change of size or of modification time
// (nanoseconds) is a change of the file.
// A precompressed sibling's tag names its coding too, so that it can never
// equal the identity file's.
std::string WeakETag(const struct stat& st, std::string_view coding = {}) {
  std::string tag = "W/\"";
  internal::AppendHex(tag, static_cast<uint64_t>(st.st_size));
  tag.push_back('-');
  const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  internal::AppendHex(tag, static_cast<uint64_t>(ns));
  if (!coding.empty()) {
    tag.push_back('-');
    tag.append(coding);
  }
  tag.push_back('"');
  return tag;
}

// The precompressed siblings, the server's favourite first: brotli and zstd
// files are made once at a high level, where brotli compresses best.
constexpr ContentEncoding kSiblingOrder[] = {ContentEncoding::Brotli, ContentEncoding::Zstd, ContentEncoding::Gzip};

std::string_view SiblingSuffix(ContentEncoding e) noexcept {
  switch (e) {
    case ContentEncoding::Brotli: return ".br";
    case ContentEncoding::Zstd: return ".zst";
    case ContentEncoding::Gzip: return ".gz";
  }
  return {};
}

bool OlderThan(const struct stat& a, const struct stat& b) noexcept {
  return a.st_mtim.tv_sec < b.st_mtim.tv_sec ||
         (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec < b.st_mtim.tv_nsec);
}

// What ServeContent sends in place of the file's own bytes: a
// precompressed sibling and its coding.
struct Encoded {
  const internal::OpenedFile* file = nullptr;
  ContentEncoding coding = ContentEncoding::Gzip;
};

// Serves `f` (named `name`, for its type), or in its place the sibling in
// `enc`; `vary`: the answer depends on Accept-Encoding.
void ServeContent(ResponseWriter& w, const Request& r, const internal::OpenedFile& f, std::string_view name,
                  Encoded enc = {}, bool vary = false) {
  const internal::OpenedFile& body = enc.file != nullptr ? *enc.file : f;
  const int64_t size = static_cast<int64_t>(body.st.st_size);
  const int64_t mtime = static_cast<int64_t>(body.st.st_mtim.tv_sec);
  const std::string etag = WeakETag(body.st, enc.file != nullptr ? ContentEncodingName(enc.coding) : "");
  Header& h = w.Headers();
  if (vary) h.Add("Vary", "Accept-Encoding");

  const internal::Precondition pre = internal::CheckPreconditions(r, etag, mtime);
  if (pre == internal::Precondition::Failed) {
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
  if (pre == internal::Precondition::NotModified) {
    h.Del("Content-Type");
    h.Del("Content-Length");
    w.WriteHeader(304);
    return;
  }

  if (!h.Has("Content-Type")) {
    std::string_view type = TypeByExtension(PathExtension(name));
    if (type.empty()) type = internal::SniffedType(f.fd.get(), f.st);
    if (type.empty()) {
      WriteError(w, "500 Internal Server Error", 500);
      return;
    }
    h.Set("Content-Type", type);
  }
  if (enc.file != nullptr) {
    // Ranges are answered from the identity file only (a Range request
    // never gets a sibling), so none are offered on these bytes.
    h.Set("Content-Encoding", ContentEncodingName(enc.coding));
    std::string cl;
    internal::AppendDecimal(cl, static_cast<uint64_t>(size));
    h.Set("Content-Length", cl);
    w.WriteHeader(200);
    if (r.Method == "HEAD") return;
    (void)internal::SendFileRange(w, body.fd.get(), 0, size);
    return;
  }
  h.Set("Accept-Ranges", "bytes");

  internal::ByteRange range;
  const bool getOrHead = r.Method == "GET" || r.Method == "HEAD";
  if (getOrHead && r.Headers.Has("Range") && internal::IfRangeAllows(r, mtime))
    range = internal::ParseRange(r.Headers.Get("Range"), size);
  if (range.kind == internal::ByteRange::Unsatisfiable) {
    std::string cr = "bytes */";
    internal::AppendDecimal(cr, static_cast<uint64_t>(size));
    h.Set("Content-Range", cr);
    WriteError(w, "416 Requested Range Not Satisfiable", 416);
    return;
  }
  int64_t offset = 0, length = size;
  int status = 200;
  if (range.kind == internal::ByteRange::Single) {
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

// Serves `f` (named `name`) or, when `precompressed`, in its place the
// first sibling the client accepts that `openSibling(suffix)` opens and
// that is not stale (FileServerOptions::Precompressed).
template <typename OpenSibling>
void ServeFileOrSibling(ResponseWriter& w, const Request& r, const internal::OpenedFile& f, std::string_view name,
                        bool precompressed, const OpenSibling& openSibling) {
  if (!precompressed) return ServeContent(w, r, f, name);
  // A Range request is answered from the identity file, so that the
  // ranges of one response never mix codings.
  if (!r.Headers.Has("Range")) {
    for (ContentEncoding e : internal::AcceptedEncodings(r.Headers, kSiblingOrder)) {
      const internal::OpenedFile s = openSibling(SiblingSuffix(e));
      // A sibling older than its file is stale: the file changed since.
      if (s.status == 0 && S_ISREG(s.st.st_mode) && !OlderThan(s.st, f.st))
        return ServeContent(w, r, f, name, Encoded{&s, e}, true);
    }
  }
  ServeContent(w, r, f, name, {}, true);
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
    const internal::FileRoot* root = GetRoot();
    if (root == nullptr) return NotFound(w, r);

    // Relative to the root's descriptor: the kernel resolves it below there.
    const size_t start = path.find_first_not_of('/');
    std::string rel = start == std::string_view::npos ? std::string(".") : std::string(path.substr(start));
    internal::OpenedFile f = root->OpenBelow(rel, options_.AllowSymlinksOutsideRoot);
    if (f.status != 0) return RefuseWith(w, r, f.status);
    if (S_ISDIR(f.st.st_mode)) {
      if (!EndsWithSlash(path)) return RedirectToSlash(w, r);
      if (rel.back() != '/') rel.push_back('/');
      rel += "index.html";
      f = root->OpenBelow(rel, options_.AllowSymlinksOutsideRoot);
      if (f.status == 404 || (f.status == 0 && !S_ISREG(f.st.st_mode))) return RefuseWith(w, r, 403);
      if (f.status != 0) return RefuseWith(w, r, f.status);
    }
    ServeFileOrSibling(w, r, f, rel, options_.Precompressed, [&](std::string_view suffix) {
      return root->OpenBelow(rel + std::string(suffix), options_.AllowSymlinksOutsideRoot);
    });
  }

 private:
  // Resolved once it exists; never replaced afterwards, so a plain
  // acquire load serves every later request.
  const internal::FileRoot* GetRoot() {
    if (const internal::FileRoot* r = root_.load(std::memory_order_acquire)) return r;
    std::lock_guard lock(mu_);
    if (const internal::FileRoot* r = root_.load(std::memory_order_relaxed)) return r;
    owned_ = internal::FileRoot::Open(rootPath_);
    root_.store(owned_.get(), std::memory_order_release);
    return owned_.get();
  }

  const std::string rootPath_;
  const FileServerOptions options_;
  std::mutex mu_;
  std::unique_ptr<internal::FileRoot> owned_;
  std::atomic<const internal::FileRoot*> root_{nullptr};
};

}  // namespace

HandlerPtr FileServer(std::string root, FileServerOptions options) {
  return std::make_shared<FileServerHandler>(std::move(root), options);
}

void ServeFile(ResponseWriter& w, Request& r, std::string_view path, ServeFileOptions options) {
  if (HasDotDot(r.Path)) {
    WriteError(w, "invalid URL path", 400);
    return;
  }
  std::string name(path);
  internal::OpenedFile f = internal::OpenFileAt(AT_FDCWD, name.c_str());
  if (f.status != 0) return RefuseWith(w, r, f.status);
  // The directory whose index is served, which its siblings are beside.
  internal::OpenedFile dir;
  if (S_ISDIR(f.st.st_mode)) {
    if (!EndsWithSlash(r.Path)) return RedirectToSlash(w, r);
    dir = std::move(f);
    f = internal::OpenFileAt(dir.fd.get(), "index.html");
    if (f.status == 404 || (f.status == 0 && !S_ISREG(f.st.st_mode))) return RefuseWith(w, r, 403);
    if (f.status != 0) return RefuseWith(w, r, f.status);
    name = "index.html";
  }
  const int at = dir.fd ? dir.fd.get() : AT_FDCWD;
  ServeFileOrSibling(w, r, f, name, options.Precompressed, [&](std::string_view suffix) {
    return internal::OpenFileAt(at, (name + std::string(suffix)).c_str());
  });
}

}  // namespace velport::http
