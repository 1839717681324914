#include "velport/http/request_id.h"

#include <cstdint>
#include <random>
#include <stdexcept>
#include <utility>

namespace velport::http {
namespace {

constexpr size_t kMaxRequestID = 128;

bool TokenChar(unsigned char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// SplitMix64 over a counter from a random start: each thread's outputs
// are distinct for 2^64 draws, and threads start far apart at random.
// Seeded once per thread (one read of the system's random source); the
// state is used and left within one call, never across a handler's wait.
struct IdSource {
  uint64_t state;
  IdSource() {
    std::random_device rd;
    state = (uint64_t{rd()} << 32) ^ rd();
  }
  uint64_t Next() noexcept {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

// `v` as 16 hex digits into `out`.
void Hex64(char* out, uint64_t v) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    out[i] = kHex[v & 15];
    v >>= 4;
  }
}

class RequestIDHandler final : public Handler {
 public:
  RequestIDHandler(HandlerPtr next, RequestIDOptions o) : next_(std::move(next)), opts_(std::move(o)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    std::string id;
    if (!opts_.IgnoreIncoming) {
      const std::string_view got = r.Headers.Get(opts_.Header);
      if (ValidRequestID(got) && Single(r.Headers)) id.assign(got);
    }
    if (id.empty()) {
      id = NewRequestID();
      r.Headers.Set(opts_.Header, id);
    }
    w.Headers().Set(opts_.Header, id);
    next_->ServeHTTP(w, r);
  }

 private:
  // Two fields of the header are two claims: neither is taken.
  bool Single(const Header& h) const noexcept {
    int n = 0;
    h.EachValue(opts_.Header, [&](std::string_view) { return ++n > 1; });
    return n == 1;
  }

  HandlerPtr next_;
  RequestIDOptions opts_;
};

}  // namespace

bool ValidRequestID(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxRequestID) return false;
  for (char c : id)
    if (!TokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string NewRequestID() {
  thread_local IdSource source;
  char buf[32];
  Hex64(buf, source.Next());
  Hex64(buf + 16, source.Next());
  return std::string(buf, sizeof buf);
}

HandlerPtr RequestID(HandlerPtr handler, RequestIDOptions options) {
  if (!handler) throw std::invalid_argument("http: nil handler");
  if (options.Header.empty()) throw std::invalid_argument("http: invalid request ID header");
  for (char c : options.Header)
    if (!TokenChar(static_cast<unsigned char>(c))) throw std::invalid_argument("http: invalid request ID header");
  return std::make_shared<RequestIDHandler>(std::move(handler), std::move(options));
}

}  // namespace velport::http
