/*
 * Drives many keep-alive connections from a few threads and tallies how their requests ended.
 * RunLoad splits the connections among Workers, each of which owns its Slots and an epoll set; the
 * Workers have only Shared in common. A slot goes from Connect through StartRequest and Write to
 * Reading, where OnEvent feeds bytes to its ResponseParser and then starts the next request,
 * parks, waits for the server's close or ends the slot. Each Worker counts into its own LoadStats,
 * which RunLoad adds up after joining the threads.
 */
#include "support/load_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "velport/base/ascii.h"

namespace velport::testing {
namespace {

// An incremental parser of one response: the head, then a body framed by
// Content-Length or chunks. Responses without either (close-delimited) are
// not expected from the server under test and count as errors.
struct ResponseParser {
  enum class Step { More, Done, Bad };
  enum class State { Head, Length, ChunkLine, ChunkData, ChunkEnd, Trailer };

  State state = State::Head;
  std::string line;  // the head, or the current chunk-size or trailer line
  int status = 0;
  bool close = false;
  bool chunked = false;
  int64_t remain = 0;
  // Set by the first byte of a response, so a lost connection counts as partial when it is true
  // and as unanswered when it is false.
  bool begun = false;

  void Reset() {
    state = State::Head;
    line.clear();
    status = 0;
    close = chunked = begun = false;
    remain = 0;
  }

  // Reads status, framing and Connection from the complete head in `line`; false means the head is
  // too short, isn't HTTP or doesn't say how the body ends.
  bool ParseHead() {
    std::string_view h = line;
    if (h.size() < 12 || h.substr(0, 5) != "HTTP/") return false;
    status = std::atoi(std::string(h.substr(9, 3)).c_str());
    bool haveLength = false;
    size_t pos = h.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < h.size()) {
      const size_t start = pos + 2;
      const size_t end = h.find("\r\n", start);
      if (end == std::string_view::npos || end == start) break;
      std::string_view field = h.substr(start, end - start);
      const size_t colon = field.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = field.substr(0, colon);
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (EqualFold(name, "Content-Length")) {
          haveLength = true;
          remain = std::atoll(std::string(value).c_str());
        } else if (EqualFold(name, "Transfer-Encoding")) {
          chunked = EqualFold(value, "chunked");
        } else if (EqualFold(name, "Connection")) {
          close = EqualFold(value, "close");
        }
      }
      pos = end;
    }
    // These statuses have no body, so the head needs no framing field and a Content-Length that
    // describes the absent body is dropped.
    if (status == 204 || status == 304) {
      remain = 0;
      return true;
    }
    return chunked || haveLength;
  }

  // Consumes from [p, p+n) up to the end of the response; `used` says how far.
  Step Feed(const char* p, size_t n, size_t& used) {
    used = 0;
    if (n > 0) begun = true;
    while (used < n) {
      switch (state) {
        case State::Head: {
          const size_t before = line.size();
          line.append(p + used, n - used);
          // The blank line may be split between two reads, so the search backs up three bytes.
          // With 40 bytes held, ending in CRLF, and a second CRLF arriving, it starts at 37, finds
          // `end` at 38 and sets `used` to 38 + 4 - 40 = 2, which leaves the body bytes to the
          // next state.
          const size_t end = line.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
          if (end == std::string::npos) {
            if (line.size() > 65536) return Step::Bad;
            used = n;
            return Step::More;
          }
          used += end + 4 - before;
          line.resize(end + 4);
          if (!ParseHead()) return Step::Bad;
          line.clear();
          if (chunked) {
            state = State::ChunkLine;
          } else if (remain == 0) {
            return Step::Done;
          } else {
            state = State::Length;
          }
          break;
        }
        case State::Length: {
          const size_t k = std::min<size_t>(n - used, static_cast<size_t>(remain));
          used += k;
          remain -= static_cast<int64_t>(k);
          if (remain == 0) return Step::Done;
          break;
        }
        case State::ChunkLine:
        case State::Trailer: {
          const char c = p[used++];
          line.push_back(c);
          if (line.size() > 1024) return Step::Bad;
          if (c != '\n') break;
          if (line.size() < 2 || line[line.size() - 2] != '\r') return Step::Bad;
          if (state == State::Trailer) {
            const bool last = line == "\r\n";
            line.clear();
            if (last) return Step::Done;
            break;
          }
          // strtoull stops at the first character that isn't a hex digit, so "1a;x" gives 26 and a
          // chunk extension is ignored; `end` still at the start means there were no digits.
          char* end = nullptr;
          remain = static_cast<int64_t>(std::strtoull(line.c_str(), &end, 16));
          if (end == line.c_str()) return Step::Bad;
          line.clear();
          state = remain == 0 ? State::Trailer : State::ChunkData;
          break;
        }
        case State::ChunkData: {
          const size_t k = std::min<size_t>(n - used, static_cast<size_t>(remain));
          used += k;
          remain -= static_cast<int64_t>(k);
          if (remain == 0) {
            state = State::ChunkEnd;
            remain = 2;
          }
          break;
        }
        case State::ChunkEnd: {
          const char c = p[used++];
          // `remain` is 2 when CR is due and 1 when LF is.
          if (c != (remain == 2 ? '\r' : '\n')) return Step::Bad;
          if (--remain == 0) state = State::ChunkLine;
          break;
        }
      }
    }
    return Step::More;
  }
};

enum class Phase { Idle, Connecting, Writing, Reading, Parked, WaitEof, Ended };

// One place in the load, which may hold several connections in turn. `gen` tells them apart, and
// `hadFirst` outlives them, so a reopened slot neither parks nor settles twice.
struct Slot {
  int fd = -1;
  uint32_t gen = 0;
  Phase phase = Phase::Idle;
  size_t written = 0;
  bool hadFirst = false;
  bool counted = false;  // counted in the open connections
  ResponseParser parser;
};

struct Shared {
  const LoadOptions& opts;
  std::atomic<int64_t> tickets;
  std::atomic<int64_t> open{0};
  std::atomic<int64_t> maxOpen{0};
  // Slots that had their first answer or ended without one (holdAll).
  std::atomic<int64_t> settled{0};
  std::chrono::steady_clock::time_point deadline;
  explicit Shared(const LoadOptions& o) : opts(o), tickets(o.requests) {}
};

// Runs on a single thread, so its members need no locks. live_ counts slots started and not yet
// ended, connecting_ those in Connecting and parked_ those in Parked; each change of phase must
// keep them in step, since Run's loop depends on them.
class Worker {
 public:
  Worker(Shared& sh, int slots) : sh_(sh), slots_(static_cast<size_t>(slots)) {}

  LoadStats Run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
      Error("epoll_create1", errno);
      return st_;
    }
    size_t nextStart = 0;
    std::vector<epoll_event> evs(512);
    std::vector<char> buf(65536);
    const int64_t all = sh_.opts.connections;
    while (live_ > 0 || nextStart < slots_.size()) {
      if (std::chrono::steady_clock::now() > sh_.deadline) {
        st_.timedOut = true;
        break;
      }
      while (nextStart < slots_.size() && connecting_ < sh_.opts.maxConnecting) {
        ++live_;
        Connect(nextStart++);
      }
      // The 10 ms limit gets the loop back to the deadline and to `settled`, which other threads
      // change without waking this epoll set.
      const int n = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 10);
      if (n < 0 && errno != EINTR) {
        Error("epoll_wait", errno);
        break;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = evs[static_cast<size_t>(i)].data.u64;
        Slot& s = slots_[static_cast<size_t>(tag & 0xffffffff)];
        // An event counts only for the connection it was registered for: a slot since closed or
        // reopened has no fd or a newer `gen`.
        if (s.gen != static_cast<uint32_t>(tag >> 32) || s.fd < 0) continue;  // stale
        OnEvent(static_cast<size_t>(tag & 0xffffffff), evs[static_cast<size_t>(i)].events, buf);
      }
      // The release for holdAll: `settled` covers the slots of every thread, including those that
      // ended without an answer, so a refused connect can't keep the others parked. parked_ is
      // lowered here because Ended does so only for a slot still in Parked.
      if (parked_ > 0 && sh_.settled.load(std::memory_order_acquire) >= all) {
        for (size_t i = 0; i < slots_.size(); ++i)
          if (slots_[i].phase == Phase::Parked) {
            --parked_;
            StartRequest(i);
          }
      }
    }
    // Connections are left open here only after a timeout or a failed epoll_wait; their unfinished
    // requests stay in `sent` with no outcome counted.
    for (size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].fd >= 0) CloseFd(slots_[i]);
    close(ep_);
    return st_;
  }

 private:
  void Error(const char* what, int e) {
    ++st_.errors;
    if (st_.firstError[0] == '\0')
      std::snprintf(st_.firstError, sizeof st_.firstError, "%s: %s", what, e ? std::strerror(e) : "");
  }

  // Generation in the high half, index in the low half: slot 5 in generation 3 gives 0x300000005.
  uint64_t Tag(size_t i) const { return (static_cast<uint64_t>(slots_[i].gen) << 32) | i; }

  void Watch(size_t i, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = Tag(i);
    if (epoll_ctl(ep_, op, slots_[i].fd, &ev) != 0) Error("epoll_ctl", errno);
  }

  void Connect(size_t i) {
    Slot& s = slots_[i];
    ++s.gen;
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
      Error("socket", errno);
      return EndSlot(s);
    }
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(sh_.opts.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.phase = Phase::Connecting;
    ++connecting_;
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      --connecting_;
      ++st_.refused;
      CloseFd(s);
      return EndSlot(s);
    }
    Watch(i, EPOLLOUT, EPOLL_CTL_ADD);
  }

  void CloseFd(Slot& s) {
    if (s.counted) sh_.open.fetch_sub(1, std::memory_order_relaxed);
    s.counted = false;
    close(s.fd);  // also leaves the epoll set
    s.fd = -1;
  }

  void EndSlot(Slot& s) {
    if (sh_.opts.holdAll && !s.hadFirst) {
      s.hadFirst = true;
      sh_.settled.fetch_add(1, std::memory_order_acq_rel);
    }
    s.phase = Phase::Ended;
    --live_;
  }

  // The connection is gone; reopen or end the slot.
  void Ended(size_t i, bool byServer) {
    Slot& s = slots_[i];
    if (byServer) ++st_.closedByServer;
    if (s.phase == Phase::Parked) --parked_;
    CloseFd(s);
    // The slot stays live across a reopening, so live_ is lowered only by EndSlot.
    if (sh_.opts.reconnect && byServer && !Exhausted()) return Connect(i);
    EndSlot(s);
  }

  bool Exhausted() const { return sh_.opts.requests > 0 && sh_.tickets.load(std::memory_order_relaxed) <= 0; }

  void StartRequest(size_t i) {
    Slot& s = slots_[i];
    // fetch_sub returns the value before the subtraction: with requests = 2, claims see 2 and 1
    // and go ahead, and the third sees 0 and closes its connection.
    if (sh_.opts.requests > 0 && sh_.tickets.fetch_sub(1, std::memory_order_relaxed) <= 0) {
      CloseFd(s);
      return EndSlot(s);
    }
    // Counted before any byte goes out, so a request whose write fails is in both `sent` and
    // `unanswered`.
    ++st_.sent;
    s.written = 0;
    s.parser.Reset();
    s.phase = Phase::Writing;
    Write(i);
  }

  void Write(size_t i) {
    Slot& s = slots_[i];
    const std::string& req = sh_.opts.request;
    while (s.written < req.size()) {
      const ssize_t n = send(s.fd, req.data() + s.written, req.size() - s.written, MSG_NOSIGNAL);
      if (n > 0) {
        s.written += static_cast<size_t>(n);
        continue;
      }
      if (errno == EAGAIN) return Watch(i, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
      if (errno == EINTR) continue;
      // The server went away before the request was out.
      ++st_.unanswered;
      return Ended(i, true);
    }
    s.phase = Phase::Reading;
    Watch(i, EPOLLIN, EPOLL_CTL_MOD);
  }

  void OnEvent(size_t i, uint32_t events, std::vector<char>& buf) {
    Slot& s = slots_[i];
    if (s.phase == Phase::Connecting) {
      --connecting_;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
        ++st_.refused;
        CloseFd(s);
        return EndSlot(s);
      }
      ++st_.connected;
      s.counted = true;
      const int64_t now = sh_.open.fetch_add(1, std::memory_order_relaxed) + 1;
      int64_t seen = sh_.maxOpen.load(std::memory_order_relaxed);
      while (now > seen && !sh_.maxOpen.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
      }
      return StartRequest(i);
    }
    if (s.phase == Phase::Writing && (events & EPOLLOUT)) {
      Write(i);
      // Write may have closed the connection, reopened it or still be waiting for buffer space;
      // only a slot now in Reading has something to receive.
      if (s.fd < 0 || s.phase != Phase::Reading) return;
    }
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    for (;;) {
      const ssize_t n = recv(s.fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        // The connection ended.
        if (s.phase == Phase::Reading || s.phase == Phase::Writing) {
          if (s.parser.begun)
            ++st_.partial;
          else
            ++st_.unanswered;
        }
        return Ended(i, true);
      }
      if (s.phase != Phase::Reading) {
        Error("bytes without a request", 0);
        return Ended(i, false);
      }
      size_t used = 0;
      const auto step = s.parser.Feed(buf.data(), static_cast<size_t>(n), used);
      if (step == ResponseParser::Step::Bad) {
        Error("malformed response", 0);
        return Ended(i, false);
      }
      if (step == ResponseParser::Step::More) continue;
      // One request is outstanding at a time, so a correct response ends exactly where the
      // received bytes do.
      if (used != static_cast<size_t>(n)) {
        Error("bytes after a response", 0);
        return Ended(i, false);
      }
      if (s.parser.status != sh_.opts.status) {
        char what[64];
        std::snprintf(what, sizeof what, "status %d", s.parser.status);
        Error(what, 0);
        return Ended(i, false);
      }
      ++st_.answered;
      // The server announced the close; reading on lets it end the connection itself, which Ended
      // then counts in closedByServer.
      if (s.parser.close) {
        s.phase = Phase::WaitEof;
        continue;
      }
      if (sh_.opts.holdAll && !s.hadFirst) {
        s.hadFirst = true;
        sh_.settled.fetch_add(1, std::memory_order_acq_rel);
        s.phase = Phase::Parked;
        ++parked_;
        return;
      }
      // Return rather than read on: the slot may now be closed or reopened, and epoll,
      // level-triggered here, reports the next response.
      StartRequest(i);
      return;
    }
  }

  Shared& sh_;
  std::vector<Slot> slots_;
  LoadStats st_;
  int ep_ = -1;
  int live_ = 0;
  int connecting_ = 0;
  int parked_ = 0;
};

}  // namespace

LoadStats RunLoad(const LoadOptions& opts) {
  Shared sh(opts);
  sh.deadline = std::chrono::steady_clock::now() + opts.timeout;
  const int threads = std::max(1, std::min(opts.threads, opts.connections));
  std::vector<LoadStats> parts(static_cast<size_t>(threads));
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // The remainder goes to the first threads: 10 connections on 4 threads make 3, 3, 2 and 2. The
    // shares must add up to opts.connections, the count `settled` has to reach.
    const int slots = opts.connections / threads + (t < opts.connections % threads ? 1 : 0);
    ts.emplace_back([&sh, &parts, t, slots] {
      Worker w(sh, slots);
      parts[static_cast<size_t>(t)] = w.Run();
    });
  }
  for (auto& t : ts) t.join();
  LoadStats all;
  for (const LoadStats& p : parts) {
    all.connected += p.connected;
    all.refused += p.refused;
    all.sent += p.sent;
    all.answered += p.answered;
    all.partial += p.partial;
    all.unanswered += p.unanswered;
    all.closedByServer += p.closedByServer;
    all.errors += p.errors;
    all.timedOut = all.timedOut || p.timedOut;
    if (all.firstError[0] == '\0') std::memcpy(all.firstError, p.firstError, sizeof all.firstError);
  }
  // The peak is taken across threads as it happens; separate peaks may fall at different times and
  // can't be added.
  all.maxOpen = sh.maxOpen.load();
  return all;
}

}  // namespace velport::testing
