// Client bytes (after the connection preface) into the server side of one
// HTTP/2 connection, with no sockets: this thread is the connection's event
// loop. Handlers are started through the `run` hook onto a queue that the
// loop runs, so everything happens on this thread, in the same order every
// time. Handlers start as soon as their request is in, or, for an input of
// odd length, only after the whole input (a busy server). A handler that
// would block (a body read with nothing received) hands the loop over: the
// rest of the input is fed, and at its end the connection is aborted, as
// when the client goes away.
//
// Checked: no crash or leak; the header memory that the open streams hold
// stays within the connection budget, and is zero with no stream open;
// the output stays within a generous factor of the input plus what the
// handlers chose to write; a handler sees a request with a method and a
// body that matches its Content-Length when it ends cleanly; a finished or
// failed session produces no more output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velport/http/handler.h"
#include "velport/http/internal/h2/session.h"
#include "velport/http/internal/log/server_log.h"

namespace {

using namespace velport;
using http::internal::H2Session;

// Small, so that a short input reaches the 431, far-over and connection
// budgets; the session treats every limit alike.
constexpr size_t kMaxHeaderBytes = 1024;
constexpr size_t kHeaderBudget = 8 * 1024;
// What the open streams' requests hold in memory: the budget, and past it
// what a stream taken just below it still adds (its own state, about 1.6
// KiB, and the texts its request is taken apart into), or one block alone
// (at most four times its decoded size in memory).
constexpr size_t kHeldBound = kHeaderBudget + 6 * kMaxHeaderBytes + 4096;

[[noreturn]] void Fail(const char* what, size_t a = 0, size_t b = 0) {
  std::fprintf(stderr, "fuzz_h2: %s (%zu, %zu)\n", what, a, b);
  std::abort();
}

struct Loop {
  std::shared_ptr<H2Session> session;
  std::deque<H2Session::Task> posted;    // work handed back to the loop
  std::deque<H2Session::Task> handlers;  // handler calls to start
  std::string_view rest;                 // input not fed yet
  size_t chunk = 0;
  size_t in = 0;             // bytes fed
  size_t out = 0;            // bytes taken
  size_t handlerBytes = 0;   // bytes handlers asked to send
  bool failed = false;       // Receive reported the connection beyond repair
  bool aborted = false;
  bool late = false;         // handlers start only once the input is over
  size_t started = 0;        // handler calls handed to the run hook
  int depth = 0;
  size_t maxHeld = 0;
  std::string* trace = nullptr;  // FUZZ_H2_TRACE: the output, for a summary
};

Loop* gLoop = nullptr;

void Check(Loop& L) {
  H2Session& s = *L.session;
  if (s.HeldHeaderBytes() > kHeldBound) Fail("held header bytes over the connection budget", s.HeldHeaderBytes());
  if (!L.aborted && s.ActiveStreams() == 0 && s.HeldHeaderBytes() != 0)
    Fail("header bytes held with no stream open", s.HeldHeaderBytes());
  // Generous: every frame a client can send in a few bytes (PING, SETTINGS,
  // a HEADERS frame naming indexed fields) is answered in a few dozen.
  const size_t bound = 8192 + 16 * L.in + 2 * L.handlerBytes;
  if (L.out > bound) Fail("output out of proportion to the input", L.out, L.in);
}

void TakeOutput(Loop& L) {
  std::string out;
  L.session->TakeOutput(out, SIZE_MAX);
  L.out += out.size();
  if (L.trace) *L.trace += out;
  L.maxHeld = std::max(L.maxHeld, L.session->HeldHeaderBytes());
  Check(L);
}

// Runs handed-back work and started handlers, and takes the output, until
// none is left.
void Settle(Loop& L) {
  for (int rounds = 0; rounds < 100000; ++rounds) {
    bool progress = false;
    while (!L.posted.empty()) {
      auto t = std::move(L.posted.front());
      L.posted.pop_front();
      t();
      progress = true;
    }
    if (!L.handlers.empty() && (!L.late || L.rest.empty() || L.failed)) {
      auto t = std::move(L.handlers.front());
      L.handlers.pop_front();
      t();
      progress = true;
    }
    const size_t before = L.out;
    TakeOutput(L);
    if (L.out != before) progress = true;
    if (!progress) return;
  }
  Fail("the session does not settle");
}

void FeedAll(Loop& L) {
  // Varied chunk sizes: frames split at odd places as well as whole.
  static constexpr size_t kChunks[] = {61, 1, 9, 200, 23, 4096};
  while (!L.rest.empty() && !L.failed && !L.aborted) {
    const size_t n = std::min(L.rest.size(), kChunks[L.chunk++ % std::size(kChunks)]);
    const std::string_view piece = L.rest.substr(0, n);
    L.rest.remove_prefix(n);
    L.in += n;
    if (L.session->Receive(piece)) {
      L.failed = true;
      TakeOutput(L);  // the farewell frames
      std::string more;
      L.session->TakeOutput(more, SIZE_MAX);
      if (!more.empty()) Fail("output after the farewell of a failed session", more.size());
      if (!L.session->Receive("x")) Fail("a failed session took more input");
      if (!L.session->Finished()) Fail("a failed session is not finished");
      return;
    }
    Check(L);
    Settle(L);
  }
}

void HandOff() {
  Loop& L = *gLoop;
  if (++L.depth > 1000) Fail("handlers nested too deep");
  FeedAll(L);
  // The input is over and the handler would still wait: the client is gone.
  L.aborted = true;
  L.session->Abort();
}

class Handler final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    Loop& L = *gLoop;
    if (r.Method.empty()) Fail("a request without a method reached the handler");
    if (r.Path == "/r") {
      size_t total = 0;
      char buf[3000];
      bool clean = false;
      for (;;) {
        auto [n, err] = r.body->Read(buf, sizeof buf);
        if (err) break;
        if (n == 0) {
          clean = true;
          break;
        }
        total += n;
      }
      if (clean && r.ContentLength >= 0 && total != static_cast<size_t>(r.ContentLength))
        Fail("body length differs from Content-Length", total, static_cast<size_t>(r.ContentLength));
      Send(L, w, "read " + std::to_string(total));
    } else if (r.Path == "/big") {
      const std::string chunk(6000, 'b');
      for (int i = 0; i < 3; ++i)
        if (Send(L, w, chunk)) return;
    } else if (r.Path == "/flush") {
      w.Headers().Set("X-Flushed", "1");
      w.Flush();
      Send(L, w, "x");
    } else if (r.Path == "/throw") {
      L.handlerBytes += 64;  // the 500 the server sends instead
      throw std::runtime_error("handler failed");
    } else if (r.Path == "/204") {
      w.WriteHeader(204);
    } else {
      w.Headers().Set("Content-Type", "text/plain");
      Send(L, w, "hello\n");
    }
  }

 private:
  static bool Send(Loop& L, http::ResponseWriter& w, std::string_view s) {
    L.handlerBytes += s.size();
    return static_cast<bool>(w.Write(s).err);
  }
};

// Lists the frames the server sent, to see what a seed reaches.
void PrintTrace(const Loop& L) {
  static const char* const kNames[] = {"DATA", "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS", "PUSH_PROMISE",
                                       "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"};
  std::string_view s = *L.trace;
  while (s.size() >= 9) {
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
    const uint32_t len = b(0) << 16 | b(1) << 8 | b(2);
    const uint32_t type = b(3), flags = b(4), id = (b(5) & 0x7f) << 24 | b(6) << 16 | b(7) << 8 | b(8);
    uint32_t code = 0;
    if ((type == 3 && len >= 4) || (type == 7 && len >= 8))
      code = b(9 + (type == 7 ? 4 : 0)) << 24 | b(10 + (type == 7 ? 4 : 0)) << 16 |
             b(11 + (type == 7 ? 4 : 0)) << 8 | b(12 + (type == 7 ? 4 : 0));
    std::string extra;
    if (type == 3 || type == 7) extra = " code=" + std::to_string(code);
    if (type == 7 && len > 8 && s.size() >= 9 + len) extra += " \"" + std::string(s.substr(17, len - 8)) + "\"";
    std::fprintf(stderr, "  %s stream=%u flags=%#x len=%u%s\n", type < 10 ? kNames[type] : "?", id, flags, len,
                 extra.c_str());
    s.remove_prefix(std::min<size_t>(s.size(), 9 + len));
  }
  std::fprintf(stderr, "  in=%zu out=%zu handler bytes=%zu most header bytes held=%zu%s%s\n", L.in, L.out,
               L.handlerBytes, L.maxHeld, L.failed ? " failed" : "", L.aborted ? " aborted" : "");
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Loop L;
  gLoop = &L;
  std::string trace;
  if (std::getenv("FUZZ_H2_TRACE")) L.trace = &trace;
  H2Session::Hooks hooks;
  hooks.post = [](H2Session::Task t) { gLoop->posted.push_back(std::move(t)); };
  // Every other stream as a server runs it inline (what its handler leaves
  // handed to the session in place), the rest as from another thread.
  hooks.run = [](std::shared_ptr<http::internal::H2Call> call) {
    const bool inPlace = (gLoop->started++ & 1) == 0;
    gLoop->handlers.push_back([call, inPlace] {
      if (!inPlace) return call->Run();
      call->Handle();
      call->Finish(gLoop->session.get());
    });
  };
  hooks.handOff = HandOff;
  hooks.log = std::make_shared<const http::internal::ServerLog>([](std::string_view) {});
  hooks.maxHeaderBytes = kMaxHeaderBytes;
  hooks.headerBudget = kHeaderBudget;
  // Extended CONNECT too: :protocol fields and tunnels are input as well.
  hooks.connectProtocol = true;
  L.session = H2Session::Create(std::make_shared<Handler>(), "192.0.2.1:4000", std::move(hooks));
  if (L.session->Start()) Fail("start");
  TakeOutput(L);
  if (L.session->Receive(kPreface)) Fail("the preface was refused");
  L.rest = std::string_view(reinterpret_cast<const char*>(data), size);
  // An odd length makes handlers wait for the end of the input (a busy
  // server): streams stay open longer, and bodies are read in full.
  L.late = size % 2 == 1;
  FeedAll(L);
  Settle(L);
  if (!L.failed && !L.aborted) {
    if (L.session->Finished()) {
      std::string more;
      L.session->TakeOutput(more, SIZE_MAX);
      if (!more.empty()) Fail("output from a finished session", more.size());
    }
    // The server going down gracefully, with the client still there.
    L.session->Shutdown();
    Settle(L);
  }
  if (L.trace) PrintTrace(L);
  L.session.reset();
  // Handlers not started yet meet closed streams; what is handed back refers
  // to the session weakly and does nothing now.
  while (!L.handlers.empty() || !L.posted.empty()) {
    auto& q = L.handlers.empty() ? L.posted : L.handlers;
    auto t = std::move(q.front());
    q.pop_front();
    t();
  }
  gLoop = nullptr;
  return 0;
}
