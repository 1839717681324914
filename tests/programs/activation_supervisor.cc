// A small service manager for tests of servers that end themselves: it
// holds a listening socket across the server's exits, as a socket unit
// does, and starts the server on it whenever a connection waits and no
// server runs. (systemd-socket-activate execs the server in its own place,
// so it cannot start one a second time.)
//
//   activation_supervisor [--max-starts=N] SERVER [ARGS...]
//
// The socket listens on 127.0.0.1 with a port the system chooses; the
// server gets it as descriptor 3 with LISTEN_FDS=1, LISTEN_FDNAMES=web and
// LISTEN_PID set to its own id. It dies with the supervisor.
//
// Lines on standard error (the server's own lines mix in, each whole):
// "listening 127.0.0.1:<port>", "started <n> <pid>" and "exited <n>
// <status>" (a negative status: killed by that signal), "limit" once
// --max-starts (default 100) servers have run, and "end" after SIGTERM,
// which goes on to the server first (SIGKILL after 10 s).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void line(const std::string& s) {
  std::fprintf(stderr, "%s\n", s.c_str());
  std::fflush(stderr);
}

[[noreturn]] void fail(const char* what) {
  line(std::string("error ") + what + ": " + std::strerror(errno));
  std::exit(1);
}

// Descriptor 10 or above, so that placing it at 3 in the child never
// collides with it.
int listenLoopback(int& port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  if (listen(s, 128) != 0) fail("listen");
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  port = ntohs(a.sin_port);
  const int high = fcntl(s, F_DUPFD_CLOEXEC, 10);
  if (high < 0) fail("fcntl");
  close(s);
  return high;
}

pid_t start(int ln, const sigset_t& oldMask, std::vector<char*>& argv) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid != 0) return pid;
  // The child: this program is single-threaded, so setenv is safe here.
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the supervisor is already gone
  dup2(ln, 3);  // dup2 clears close-on-exec
  setenv("LISTEN_FDS", "1", 1);
  setenv("LISTEN_FDNAMES", "web", 1);
  // Only now is the server's own id known: the activation protocol wants it.
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  int maxStarts = 100;
  int first = 1;
  for (; first < argc; ++first) {
    std::string_view a = argv[first];
    if (!a.starts_with("--max-starts=")) break;
    maxStarts = std::atoi(argv[first] + 13);
  }
  if (first >= argc) {
    line("usage: activation_supervisor [--max-starts=N] SERVER [ARGS...]");
    return 2;
  }
  std::vector<char*> serverArgv(argv + first, argv + argc);
  serverArgv.push_back(nullptr);

  sigset_t watched, oldMask;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGINT);
  sigprocmask(SIG_BLOCK, &watched, &oldMask);
  const int sfd = signalfd(-1, &watched, SFD_CLOEXEC);
  if (sfd < 0) fail("signalfd");

  int port = 0;
  const int ln = listenLoopback(port);
  line("listening 127.0.0.1:" + std::to_string(port));

  pid_t child = -1;
  int starts = 0;
  for (;;) {
    // The socket is watched only while no server runs: a running server
    // accepts for itself.
    const bool watchSocket = child < 0 && starts < maxStarts;
    pollfd fds[2] = {{sfd, POLLIN, 0}, {ln, POLLIN, 0}};
    if (poll(fds, watchSocket ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      if (read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
      if (si.ssi_signo == SIGCHLD) {
        int st = 0;
        pid_t r;
        while ((r = waitpid(-1, &st, WNOHANG)) > 0) {
          if (r != child) continue;
          line("exited " + std::to_string(starts) + " " +
               std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st)));
          child = -1;
          if (starts >= maxStarts) line("limit");
        }
        continue;
      }
      // SIGTERM or SIGINT: stop the server first, as a service manager does.
      // A server that does not end within 10 s is killed.
      if (child > 0) {
        kill(child, SIGTERM);
        int st = 0;
        pid_t r = 0;
        for (int i = 0; i < 1000 && (r = waitpid(child, &st, WNOHANG)) == 0; ++i) usleep(10000);
        if (r == 0) {
          kill(child, SIGKILL);
          waitpid(child, &st, 0);
        }
        line("exited " + std::to_string(starts) + " " +
             std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st)));
      }
      line("end");
      return 0;
    }
    if (watchSocket && (fds[1].revents & POLLIN)) {
      child = start(ln, oldMask, serverArgv);
      ++starts;
      line("started " + std::to_string(starts) + " " + std::to_string(child));
    }
  }
}
