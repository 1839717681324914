// Opens activation listeners the way a started service would and reports
// what came of it on standard error, one line per step, for tests that need
// a process of their own (the activation environment is read once per
// process). Arguments, in order:
//   --close-from=N  close descriptors N..63 first, so that they are surely unopened
//   --serve         answer one HTTP request on the first listener opened
//   set:K=V         set an environment variable between calls
//   unset           call UnsetSystemdListenVars
//   rec:K=V&...     call SysdConfig::GetListener on a record made by hand
//                   (keys idx, name, check_pid, unset_env; values 0/1 for flags)
//   par:N:ADDR      call GetListener(ADDR) from N threads at once
//   anything else   an address for velport::GetListener
// Output lines: "call: ...", per call; "env: ...", "fds: ...", then
// "served" (with --serve), "close: ..." per listener and "end".
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velport/address.h"

namespace {

using velport::AddressType;
using velport::Error;
using velport::net::ListenerPtr;

std::string errText(const Error& e) { return e ? e.Message() : "<nil>"; }

std::string listenerText(const ListenerPtr& l) {
  return l ? l->Network() + " " + l->Addr() : "<nil>";
}

void report(std::string_view type, std::string_view config, const ListenerPtr& l, const Error& err) {
  std::fprintf(stderr, "call: type=%.*s config=%.*s err=%s cause=%s listener=%s\n", static_cast<int>(type.size()),
               type.data(), static_cast<int>(config.size()), config.data(), errText(err).c_str(),
               errText(err.Unwrap()).c_str(), listenerText(l).c_str());
}

void reportAddress(const velport::ListenerResult& r) {
  std::string_view config = std::holds_alternative<std::shared_ptr<velport::SysdConfig>>(r.config) ? "sysd"
                            : std::holds_alternative<std::monostate>(r.config)                   ? "none"
                                                                                                  : "unix";
  report(velport::AddressTypeText(r.type), config, r.listener, r.err);
}

velport::SysdConfig recordFrom(std::string_view fields) {
  velport::SysdConfig c;
  while (!fields.empty()) {
    auto amp = fields.find('&');
    std::string_view pair = fields.substr(0, amp);
    fields = amp == std::string_view::npos ? std::string_view{} : fields.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (key == "idx") c.FDIndex = std::stoll(value);
    if (key == "name") c.FDName = value;
    if (key == "check_pid") c.CheckPID = value == "1";
    if (key == "unset_env") c.UnsetEnv = value == "1";
  }
  return c;
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return std::string(name) + "=" + (v ? v : "<unset>");
}

// "3=cloexec", "3=inherit" or "3=closed" for descriptors 3..6.
std::string fdsText() {
  std::string out = "fds:";
  for (int fd = 3; fd <= 6; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    out += " " + std::to_string(fd) + "=" + (flags < 0 ? "closed" : (flags & FD_CLOEXEC) ? "cloexec" : "inherit");
  }
  return out;
}

// One request, one fixed answer: enough to show the listener accepts.
void serveOne(const ListenerPtr& l) {
  pollfd p{l->Fd(), POLLIN, 0};
  if (poll(&p, 1, 30000) != 1) return;
  auto [conn, err] = l->Accept();
  if (err) return;
  std::string req;
  char buf[1024];
  while (req.find("\r\n\r\n") == std::string::npos) {
    pollfd c{conn, POLLIN, 0};
    if (poll(&c, 1, 10000) != 1) break;
    ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  const std::string_view resp = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nprobe\n";
  if (write(conn, resp.data(), resp.size()) == static_cast<ssize_t>(resp.size())) std::fprintf(stderr, "served\n");
  close(conn);
}

}  // namespace

int main(int argc, char** argv) {
  bool serve = false;
  std::vector<ListenerPtr> listeners;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--close-from=")) {
      for (int fd = std::atoi(argv[i] + 13); fd < 64; ++fd) close(fd);
    } else if (arg == "--serve") {
      serve = true;
    } else if (arg.starts_with("set:")) {
      std::string kv(arg.substr(4));
      auto eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    } else if (arg == "unset") {
      velport::UnsetSystemdListenVars();
    } else if (arg.starts_with("rec:")) {
      auto [l, err] = recordFrom(arg.substr(4)).GetListener();
      report("-", "-", l, err);
      if (l) listeners.push_back(l);
    } else if (arg.starts_with("par:")) {
      const auto colon = arg.find(':', 4);
      const std::string addr(arg.substr(colon + 1));
      std::vector<velport::ListenerResult> results(std::stoul(std::string(arg.substr(4, colon - 4))));
      std::vector<std::thread> threads;
      for (auto& r : results) threads.emplace_back([&r, &addr] { r = velport::GetListener(addr); });
      for (auto& t : threads) t.join();
      for (auto& r : results) {
        reportAddress(r);
        if (r.listener) listeners.push_back(r.listener);
      }
    } else {
      auto r = velport::GetListener(arg);
      reportAddress(r);
      if (r.listener) listeners.push_back(r.listener);
    }
  }
  std::fprintf(stderr, "env: %s %s %s\n", envText("LISTEN_PID").c_str(), envText("LISTEN_FDS").c_str(),
               envText("LISTEN_FDNAMES").c_str());
  std::fprintf(stderr, "%s\n", fdsText().c_str());
  if (serve && !listeners.empty()) serveOne(listeners.front());
  for (auto& l : listeners) std::fprintf(stderr, "close: %s\n", errText(l->Close()).c_str());
  std::fprintf(stderr, "end\n");
  return 0;
}
