#include "velport/http/compress.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "velport/http/internal/encoding/accept_encoding.h"
#include "velport/http/internal/encoding/encoder.h"
#include "velport/http/internal/encoding/encoder_pool.h"
#include "velport/http/internal/encoding/out_buffer.h"
#include "velport/http/internal/encoding/media_type.h"
#include "velport/http/internal/wire/completion.h"
#include "velport/http/sniff.h"

namespace velport::http {
namespace {

// Compressed output handed to the server once this much has gathered (or
// on Flush and at the end): few, large writes, and a bound on what one
// response holds.
constexpr size_t kOutputChunk = 16 * 1024;
// What sniffing looks at, as sniff.h says.
constexpr size_t kSniffLength = 512;


int LevelFor(const CompressOptions& o, ContentEncoding e) noexcept {
  switch (e) {
    case ContentEncoding::Zstd: return o.ZstdLevel;
    case ContentEncoding::Brotli: return o.BrotliLevel;
    case ContentEncoding::Gzip: return o.GzipLevel;
  }
  return 0;
}

// Whether a comma-separated list field (every field `name`) holds `token`.
bool ListHas(const Header& h, std::string_view name, std::string_view token) noexcept {
  for (const auto& [n, v] : h.Fields()) {
    if (!EqualFold(n, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (EqualFold(item, token)) return true;
    }
  }
  return false;
}

void AddVary(Header& h) {
  if (ListHas(h, "Vary", "*") || ListHas(h, "Vary", "Accept-Encoding")) return;
  h.Add("Vary", "Accept-Encoding");
}

// Statuses whose body the wrapper never touches: interim ones, those
// without a body, and a 206, whose ranges are of the identity body.
bool StatusCompresses(int status) noexcept {
  return status >= 200 && status <= 999 && status != 204 && status != 205 && status != 206 && status != 304;
}

// Sits between the handler and the server's writer, holding back the head
// until it knows whether the body is compressed (see compress.h).
class CompressWriter final : public ResponseWriter {
 public:
  CompressWriter(ResponseWriter& inner, const CompressOptions& o, std::optional<ContentEncoding> coding, bool head)
      : inner_(inner), o_(o), coding_(coding), head_(head) {}

  Header& Headers() override { return fixed_ ? ignored_ : inner_.Headers(); }

  void WriteHeader(int status) override {
    if (mode_ != Mode::Pending) return inner_.WriteHeader(status);
    if (fixed_) return;
    // Interim responses go out at once with the header as it stands; the
    // final one is still to come.
    if (status >= 100 && status <= 199 && status != 101) return inner_.WriteHeader(status);
    status_ = status;
    fixed_ = true;
    DecideFromHead();
  }

  Result<size_t> Write(std::string_view data) override {
    if (err_) return {0, err_};
    if (mode_ == Mode::Pending) {
      FixImplicitly();
      if (mode_ == Mode::Pending) {
        if (pending_.size() + data.size() < Threshold()) {
          if (PassesDeclared(data.size())) return {0, internal::ErrContentLength};
          pending_.append(data);
          written_ += static_cast<int64_t>(data.size());
          return {data.size(), {}};
        }
        Decide(data, /*complete=*/false);
        if (err_) return {0, err_};
      }
    }
    switch (mode_) {
      case Mode::Identity: return inner_.Write(data);
      case Mode::HeadOnly: return Count(data.size());
      case Mode::Encoding: return Encode(data);
      default: return {0, err_};
    }
  }

  void Flush() override {
    if (err_) return;
    if (mode_ == Mode::Pending) {
      FixImplicitly();
      // A flushed response has no known end: compressed if its type is.
      if (mode_ == Mode::Pending) Decide({}, /*complete=*/false);
    }
    if (mode_ == Mode::Encoding) {
      // A stream already ended (the declared body came whole) has nothing
      // left to flush but its output.
      if (!ended_) {
        if (Error e = enc_->Encode({}, internal::Encoder::Op::Flush, out_)) return Fail(e);
      }
      if (EmitOutput()) return;
    }
    if (mode_ != Mode::Failed && mode_ != Mode::Taken) {
      ReleaseHead();
      inner_.Flush();
    }
  }

  Error SendFile(int fd, int64_t offset, int64_t length) override {
    if (err_) return err_;
    if (length <= 0) return {};
    if (mode_ == Mode::Pending) {
      FixImplicitly();
      if (mode_ == Mode::Pending) {
        // A short range is read into the held bytes like any write.
        if (pending_.size() + static_cast<uint64_t>(length) < Threshold())
          return ResponseWriter::SendFile(fd, offset, length);
        // The type may have to be sniffed from the file's first bytes.
        char sample[kSniffLength];
        size_t got = 0;
        if (pending_.size() < kSniffLength && !inner_.Headers().Has("Content-Type")) {
          const size_t want = std::min<size_t>(kSniffLength - pending_.size(), static_cast<size_t>(length));
          for (;;) {
            const ssize_t n = ::pread(fd, sample, want, static_cast<off_t>(offset));
            if (n >= 0) {
              got = static_cast<size_t>(n);
              break;
            }
            if (errno != EINTR) return Error::Syscall("read", errno);
          }
        }
        Decide(std::string_view(sample, got), /*complete=*/false);
        if (err_) return err_;
      }
    }
    switch (mode_) {
      // The server's own: without a copy where the connection can.
      case Mode::Identity: return inner_.SendFile(fd, offset, length);
      case Mode::HeadOnly: return Count(static_cast<size_t>(length)).err;
      // The kernel cannot compress: read in bounded chunks into Write.
      case Mode::Encoding: return ResponseWriter::SendFile(fd, offset, length);
      default: return err_;
    }
  }

  Error SetReadDeadline(std::chrono::steady_clock::time_point at) override { return inner_.SetReadDeadline(at); }
  Error SetWriteDeadline(std::chrono::steady_clock::time_point at) override { return inner_.SetWriteDeadline(at); }
  bool OnExchangeEnd(std::function<void(const ExchangeEnd&)> fn) override {
    return inner_.OnExchangeEnd(std::move(fn));
  }
  Result<std::unique_ptr<TakenConn>> TakeOver() override {
    Result<std::unique_ptr<TakenConn>> res = inner_.TakeOver();
    if (!res.err) mode_ = Mode::Taken;
    return res;
  }

  // After the handler returned normally: what was held back goes out,
  // the compressed stream ends. Throws when the body cannot be ended
  // correctly, so that the server cuts it short instead.
  void Finish() {
    if (encodeFailed_) throw std::runtime_error(ErrorText(err_));
    if (mode_ == Mode::Pending) {
      // Nothing at all from the handler: the server's empty 200, as is.
      if (!fixed_ && pending_.empty()) return;
      FixImplicitly();
      if (mode_ == Mode::Pending) Decide({}, /*complete=*/true);
    }
    // The server cuts a body shorter than its Content-Length; the length
    // is gone from a compressed one, so ending the stream would pass the
    // truncated body off as whole.
    if (mode_ == Mode::Encoding && declared_ >= 0 && written_ < declared_)
      throw std::runtime_error("http: compress: body shorter than its Content-Length");
    if (mode_ == Mode::Encoding && !err_) {
      if (ended_) {
        (void)EmitOutput();
      } else if (Error e = enc_->Encode({}, internal::Encoder::Op::Finish, out_)) {
        Fail(e);
      } else {
        ended_ = true;
        (void)EmitOutput();  // a client gone away: the server knows
      }
    }
    if (encodeFailed_) throw std::runtime_error(ErrorText(err_));
  }

 private:
  enum class Mode {
    Pending,   // head and first bytes held back, undecided
    Identity,  // everything passes through
    HeadOnly,  // compressed head sent for HEAD: body bytes only counted
    Encoding,  // body bytes compressed
    Failed,    // the compressor failed: nothing more goes out
    Taken,     // the connection was taken over
  };

  // The first Write, Flush or SendFile fixes the head at 200, as the
  // server's writer does.
  void FixImplicitly() {
    if (fixed_) return;
    fixed_ = true;
    status_ = 200;
    DecideFromHead();
  }

  // Body bytes to hold back before deciding: enough to see whether the
  // body reaches MinSize, and for a sniff when there is no type.
  size_t Threshold() const {
    const bool sniff = !inner_.Headers().Has("Content-Type");
    return std::max<size_t>(o_.MinSize, sniff ? kSniffLength : 1);
  }

  // What the head alone tells. Leaves the mode Pending when the body's
  // first bytes or its length are still needed.
  void DecideFromHead() {
    const Header& h = inner_.Headers();
    declared_ = StatusCompresses(status_) ? internal::DeclaredLength(h) : -1;
    if (!StatusCompresses(status_) || h.Has("Content-Encoding") || ListHas(h, "Cache-Control", "no-transform"))
      return GoIdentity(false);
    if (h.Has("Content-Type")) {
      if (!internal::MediaTypeMatches(h.Get("Content-Type"), o_.Types)) return GoIdentity(false);
      if (!coding_ || (declared_ >= 0 && static_cast<uint64_t>(declared_) < o_.MinSize)) return GoIdentity(true);
      if (declared_ >= 0 || o_.MinSize == 0) return GoEncoding({});
    }
  }

  // Decides with the held bytes and `more` (the start of what comes next,
  // for a sniff); `complete`: the held bytes are the whole body.
  void Decide(std::string_view more, bool complete) {
    Header& h = inner_.Headers();
    std::string_view type = h.Get("Content-Type");
    bool sniffed = false;
    if (!h.Has("Content-Type")) {
      std::string sample = pending_.substr(0, kSniffLength);
      sample.append(more.substr(0, kSniffLength - sample.size()));
      // Nothing to judge by: left to the server, as it is.
      if (sample.empty()) return GoIdentity(false);
      type = DetectContentType(sample);
      sniffed = true;
    }
    if (!internal::MediaTypeMatches(type, o_.Types)) return GoIdentity(false);
    const int64_t known = complete ? static_cast<int64_t>(pending_.size()) : declared_;
    if (!coding_ || (known >= 0 && static_cast<uint64_t>(known) < o_.MinSize)) return GoIdentity(true);
    // The server does not sniff an encoded body; the type is set from
    // the bytes as they were.
    if (sniffed) h.Set("Content-Type", type);
    GoEncoding(complete ? pending_.size() : 0);
  }

  void GoIdentity(bool vary) {
    if (vary) AddVary(inner_.Headers());
    mode_ = Mode::Identity;
    if (fixed_) inner_.WriteHeader(status_);
    if (!pending_.empty()) {
      const Result<size_t> res = inner_.Write(pending_);
      if (res.err) err_ = res.err;
      pending_.clear();
      pending_.shrink_to_fit();
    }
  }

  void GoEncoding(size_t wholeSize) {
    const ContentEncoding coding = *coding_;
    // Exact: a body that comes out any other length is never ended (see
    // Finish and PassesDeclared), so the coders may rely on it.
    const int64_t size = wholeSize > 0 ? static_cast<int64_t>(wholeSize) : std::max<int64_t>(declared_, 0);
    if (!head_) {
      enc_ = internal::TakeEncoder(coding, LevelFor(o_, coding), size);
      // Nothing has gone out yet: identity is still a correct answer.
      if (!enc_) return GoIdentity(true);
    }
    Header& h = inner_.Headers();
    h.Set("Content-Encoding", ContentEncodingName(coding));
    h.Del("Content-Length");
    h.Del("Accept-Ranges");
    AddVary(h);
    // A strong tag promises the same bytes as the identity body has.
    const std::string_view etag = h.Get("ETag");
    if (!etag.empty() && etag.substr(0, 2) != "W/") h.Set("ETag", "W/" + std::string(etag));
    mode_ = head_ ? Mode::HeadOnly : Mode::Encoding;
    // The head waits for the first output: a body compressed whole by
    // then goes out with its length, in one write with the head.
    if (head_) {
      inner_.WriteHeader(status_);
    } else {
      headHeld_ = true;
    }
    // The held bytes were counted when they came.
    if (!pending_.empty()) {
      std::string held = std::move(pending_);
      pending_ = std::string();
      if (mode_ == Mode::Encoding)
        (void)EncodeCounted(held, wholeSize > 0 || (declared_ >= 0 && written_ == declared_));
    }
  }

  // The declared length still holds for the bytes before compression.
  bool PassesDeclared(size_t more) const noexcept {
    return declared_ >= 0 && written_ + static_cast<int64_t>(more) > declared_;
  }

  Result<size_t> Count(size_t n) {
    if (PassesDeclared(n)) return {0, internal::ErrContentLength};
    written_ += static_cast<int64_t>(n);
    return {n, {}};
  }

  Result<size_t> Encode(std::string_view data) {
    if (PassesDeclared(data.size())) return {0, internal::ErrContentLength};
    if (ended_) return {0, {}};  // nothing more can come after the declared end
    written_ += static_cast<int64_t>(data.size());
    return EncodeCounted(data, declared_ >= 0 && written_ == declared_);
  }

  // `last`: `data` ends the body, whose length was known. The stream then
  // ends here, in one library call for a body written whole, and Finish
  // only hands the output on.
  Result<size_t> EncodeCounted(std::string_view data, bool last) {
    const internal::Encoder::Op op = last ? internal::Encoder::Op::Finish : internal::Encoder::Op::Continue;
    if (Error e = enc_->Encode(data, op, out_)) {
      Fail(e);
      return {0, e};
    }
    ended_ = last;
    if (out_.size() >= kOutputChunk && EmitOutput()) return {0, err_};
    return {data.size(), {}};
  }

  // Hands the gathered output to the server; true on a failure (then in
  // err_).
  bool EmitOutput() {
    if (out_.empty()) return false;
    if (headHeld_ && ended_) inner_.Headers().Set("Content-Length", std::to_string(out_.size()));
    ReleaseHead();
    const Result<size_t> res = inner_.Write(out_.View());
    out_.Clear();
    if (res.err) {
      err_ = res.err;
      return true;
    }
    return false;
  }

  // The held head to the server, if it is still held.
  void ReleaseHead() {
    if (!headHeld_) return;
    headHeld_ = false;
    inner_.WriteHeader(status_);
  }

  void Fail(const Error& e) {
    err_ = e;
    encodeFailed_ = true;
    mode_ = Mode::Failed;
    out_.Clear();
  }

  ResponseWriter& inner_;
  const CompressOptions& o_;
  const std::optional<ContentEncoding> coding_;  // none: identity for this request
  const bool head_;
  Mode mode_ = Mode::Pending;
  bool fixed_ = false;  // the handler's status is set; its header changes go nowhere now
  bool encodeFailed_ = false;
  bool ended_ = false;  // the compressed stream is complete in out_ or sent
  bool headHeld_ = false;  // encoding, and the head not yet given to the server
  int status_ = 0;
  int64_t declared_ = -1;  // the handler's Content-Length
  int64_t written_ = 0;    // body bytes the handler wrote, before compression
  std::string pending_;    // body bytes held back before the decision
  internal::OutBuffer out_;  // compressed bytes not yet handed on
  internal::PooledEncoder enc_;  // back to the thread's pool with the writer
  Error err_;
  Header ignored_;
};

class CompressHandler final : public Handler {
 public:
  CompressHandler(HandlerPtr next, CompressOptions o) : next_(std::move(next)), o_(std::move(o)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    // A CONNECT answered 2xx is a tunnel (an HTTP/2 WebSocket among
    // them): its bytes are no body to encode, and they must flow as sent.
    if (r.Method == "CONNECT") return next_->ServeHTTP(w, r);
    const std::vector<ContentEncoding> accepted = internal::AcceptedEncodings(r.Headers, o_.Encodings);
    std::optional<ContentEncoding> coding;
    if (!accepted.empty()) coding = accepted.front();
    CompressWriter cw(w, o_, coding, r.Method == "HEAD");
    // A throw ends nothing: the server cuts the response short.
    next_->ServeHTTP(cw, r);
    cw.Finish();
  }

 private:
  HandlerPtr next_;
  const CompressOptions o_;
};

void CheckLevel(int level, int lo, int hi, const char* what) {
  if (level < lo || level > hi) throw std::invalid_argument(std::string("http: compress: ") + what + " out of range");
}

}  // namespace

std::vector<std::string> DefaultCompressibleTypes() {
  return {"text/*",
          "*+json",
          "*+xml",
          "application/json",
          "application/javascript",
          "application/x-javascript",
          "application/ecmascript",
          "application/xml",
          "application/wasm",
          "application/yaml",
          "application/x-yaml",
          "application/toml",
          "application/x-ndjson",
          "application/graphql",
          "application/x-sh",
          "application/vnd.ms-fontobject",
          "font/ttf",
          "font/otf",
          "font/collection",
          "image/x-icon",
          "image/vnd.microsoft.icon",
          "image/bmp"};
}

HandlerPtr Compress(HandlerPtr handler, CompressOptions options) {
  if (!handler) throw std::invalid_argument("http: nil handler");
  CheckLevel(options.GzipLevel, 1, 9, "gzip level");
  CheckLevel(options.BrotliLevel, 0, 11, "brotli level");
  CheckLevel(options.ZstdLevel, 1, 19, "zstd level");
  return std::make_shared<CompressHandler>(std::move(handler), std::move(options));
}

}  // namespace velport::http
