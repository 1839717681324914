// coldstart: the time from starting a server program to its first 200
// response, over several starts.
//
//   coldstart [-n RUNS] [--cpus LIST] HOST:PORT -- PROGRAM ARGS...
//   coldstart [-n RUNS] [--cpus LIST] --spawn-only -- PROGRAM ARGS...
//
// --cpus runs PROGRAM on the CPUs in LIST ("0-3,8", as taskset takes
// them) while this program stays where it was started, so that its
// connection attempts do not take CPU time from the starting server.
//
// Each run spawns PROGRAM (standard output and error to /dev/null), then
// connects to HOST:PORT (a loopback address) every 20 µs until the
// connection is accepted, sends one GET request and waits for the status
// line; the run's time ends with a "200" status. The program is then ended
// with SIGTERM (SIGKILL after 5 s) and reaped. --spawn-only measures
// spawning PROGRAM and reaping it, for reference (e.g. /bin/true).
//
// Prints each time, then "RESULT median_ms=... min_ms=... max_ms=...".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "coldstart: %s\nusage: coldstart [-n RUNS] [--cpus LIST] HOST:PORT -- PROGRAM ARGS...\n"
               "       coldstart [-n RUNS] [--cpus LIST] --spawn-only -- PROGRAM ARGS...\n",
               why);
  std::exit(2);
}

sockaddr_in ParseTarget(const std::string& t) {
  const size_t colon = t.rfind(':');
  if (colon == std::string::npos) Usage("target needs a port");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const int port = std::atoi(t.c_str() + colon + 1);
  if (port <= 0 || port > 65535) Usage("bad port");
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, t.substr(0, colon).c_str(), &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127)
    Usage("only IPv4 loopback addresses are allowed");
  return a;
}

// Parses "0-3,8" into a CPU set.
cpu_set_t ParseCpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(at, end - at);
    const size_t dash = part.find('-');
    const int lo = std::atoi(part.c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    if (part.empty() || lo < 0 || hi < lo || hi >= CPU_SETSIZE) Usage("bad CPU list");
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    at = end + 1;
  }
  return set;
}

// The child inherits the spawning thread's CPU mask, so the mask is
// switched around the spawn.
pid_t Spawn(char** argv, const cpu_set_t* cpus) {
  cpu_set_t mine;
  if (cpus) {
    sched_getaffinity(0, sizeof mine, &mine);
    if (sched_setaffinity(0, sizeof *cpus, cpus) != 0) {
      std::perror("coldstart: sched_setaffinity");
      std::exit(1);
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (cpus) sched_setaffinity(0, sizeof mine, &mine);
  if (rc != 0) {
    std::fprintf(stderr, "coldstart: spawn %s: %s\n", argv[0], std::strerror(rc));
    std::exit(1);
  }
  return pid;
}

// Ends a child this program started, bounded.
void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Connects, asks, and reads up to the status code. False on failure.
bool Ask(const sockaddr_in& addr, bool* refused) {
  *refused = false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    *refused = errno == ECONNREFUSED;
    ::close(fd);
    return false;
  }
  static const char req[] = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  bool ok = ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1);
  std::string got;
  while (ok && got.size() < 12) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) {
      ok = false;
      break;
    }
    char buf[256];
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) {
      ok = false;
      break;
    }
    got.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return ok && got.compare(0, 5, "HTTP/") == 0 && got.compare(9, 3, "200") == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  bool spawnOnly = false;
  std::string target;
  bool pin = false;
  cpu_set_t cpus;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-n" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--cpus" && i + 1 < argc) {
      cpus = ParseCpus(argv[++i]);
      pin = true;
    } else if (a == "--spawn-only") {
      spawnOnly = true;
    } else if (!a.empty() && a[0] == '-') {
      Usage(("unknown option " + a).c_str());
    } else {
      target = a;
    }
  }
  if (i >= argc) Usage("no program given");
  if (runs < 1) Usage("runs must be positive");
  if (!spawnOnly && target.empty()) Usage("no target");
  char** prog = argv + i;
  const sockaddr_in addr = spawnOnly ? sockaddr_in{} : ParseTarget(target);

  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const auto t0 = Clock::now();
    const pid_t pid = Spawn(prog, pin ? &cpus : nullptr);
    if (spawnOnly) {
      ::waitpid(pid, nullptr, 0);
    } else {
      bool served = false;
      // Bounded: give up after 10 s.
      while (Clock::now() - t0 < std::chrono::seconds(10)) {
        bool refused = false;
        if (Ask(addr, &refused)) {
          served = true;
          break;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
          std::fprintf(stderr, "coldstart: %s exited before serving\n", prog[0]);
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      if (!served) {
        Stop(pid);
        std::fprintf(stderr, "coldstart: no 200 response within 10 s\n");
        return 1;
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!spawnOnly) Stop(pid);
    times.push_back(ms);
    std::printf("run %2d: %.3f ms\n", run + 1, ms);
  }
  std::printf("RESULT median_ms=%.3f min_ms=%.3f max_ms=%.3f runs=%d\n", Median(times),
              *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()), runs);
  return 0;
}
