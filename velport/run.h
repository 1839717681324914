// Run: serves one handler for the whole life of a service, on one or more
// addresses, the way a service manager expects.
//
// Threads: call Run from the program's main thread before the program
// starts threads of its own, or block SIGTERM, SIGINT and SIGHUP in those
// threads first: Run blocks the three signals in the calling thread before it starts
// any server, so that every thread it starts inherits the mask and the
// signals reach only Run, and a thread that existed before and does not
// block them could take one with its default action (ending the process
// at once). Run returns on the calling thread, with that thread's signal
// mask as it was; dispositions are never changed, and a signal that
// arrived while Run ran is consumed by it. One Run at a time per process.
// The handler runs on the servers' threads, concurrently.
//
//   int main() {
//     auto mux = std::make_shared<velport::http::ServeMux>();
//     mux->HandleFunc("GET /items/{id}", getItem);
//     mux->Handle("GET /static/", velport::http::StripPrefix("/static", velport::http::FileServer("/srv/www")));
//     return velport::Run({"sysd?name=web&idle_timeout=10m", "unix?path=/run/web/admin.sock"}, mux);
//   }
//
// What Run does, in order:
// - opens and serves every address (TCP "host:port", "unix?...",
//   "sysd?..."); an address with a certificate serves HTTPS, and its
//   certificate and key are loaded before anything else happens;
// - sends "READY=1" to NOTIFY_SOCKET (nothing when it is unset) once every
//   listener is open and serving;
// - when WATCHDOG_USEC is set (and WATCHDOG_PID is unset or this
//   process), sends "WATCHDOG=1" every half of that time, until it
//   returns; while serving, a ping is held back (and that logged) when an
//   event loop of a server has not gone round since the last one
//   (http::Server::LoopsAnswered), so that the manager restarts a server
//   stuck for good;
// - waits for SIGTERM or SIGINT, or for any server's serving to end: an
//   idle shutdown of a "sysd?...&idle_timeout=" address, or a failure;
// - on SIGHUP, at any time, reads the certificate and key of every HTTPS
//   address again (http::TlsContext::Reload): connections made from then
//   on get the new ones, those already open keep theirs. A pair that fails
//   to load (a file missing, a key that does not match) is logged and the
//   address goes on with the one it had; success is logged too. SIGHUP
//   never stops Run (without HTTPS addresses it is logged and ignored), so
//   `systemctl reload` (ExecReload=kill -HUP $MAINPID) renews certificates
//   without a restart;
// - then sends "STOPPING=1", shuts every server down gracefully (accepting
//   stops at once, requests in progress may finish) within
//   ShutdownTimeout, and closes the connections still open after it (or at
//   once on a second signal);
// - then gives the handlers still running a second to return: one blocked
//   on its connection (a body read, a write) fails as soon as that closes.
//   A further signal ends this wait at once. A server with handlers left
//   after it is left behind: Run logs that and returns without it, and the
//   server stays, on a thread of its own, until those handlers return,
//   then goes. So a stop takes at most ShutdownTimeout and about a second,
//   whatever the handlers wait on.
// Run returns the exit status for main: 0 after a signal or an idle
// shutdown, 1 after a failure (an address that could not be served, a
// certificate that could not be loaded, serving that failed) or a stop
// that left handlers running, all of which it logs to the standard logger;
// stops and overdue shutdowns are logged too.
//
// Handlers that outlive the stop (blocked in their own code: a sleep, a
// lock, a call with no deadline) go on running after Run returns 1, until
// they return or the process ends. Returning from main ends it, but runs
// the destructors of objects with static storage first, while those
// handlers may still run: a program whose handlers use such objects ends
// with std::_Exit(status) instead (after flushing what it must), or gives
// its handlers deadlines of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velport/http/handler.h"
#include "velport/http/options.h"
#include "velport/http/tls.h"

namespace velport {

namespace http {
class Server;
}

// One address to serve, with a certificate chain and key (PEM files) to
// serve HTTPS there, or a whole TlsConfig (several certificates by server
// name, client certificates), which wins when it names any certificate;
// with neither, RunOptions' apply, in the same order.
struct RunAddress {
  RunAddress(std::string address) : Address(std::move(address)) {}  // NOLINT: a plain text reads best
  RunAddress(const char* address) : Address(address) {}               // NOLINT
  RunAddress(std::string address, std::string certFile, std::string keyFile)
      : Address(std::move(address)), CertFile(std::move(certFile)), KeyFile(std::move(keyFile)) {}

  std::string Address;
  std::string CertFile;
  std::string KeyFile;
  http::TlsConfig Tls;
};

struct RunOptions {
  // How long the graceful shutdown may take before the connections left
  // are closed; zero or less closes them at once. Handlers then get about
  // a second more to return (see above).
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(30);
  // HTTPS on every address that names no certificate of its own (Tls
  // when it names any certificate, else CertFile and KeyFile); neither:
  // plain HTTP there.
  std::string CertFile;
  std::string KeyFile;
  http::TlsConfig Tls;
  // For every server Run starts.
  http::ServerOptions Server;
  // Called with each server Run starts, once it serves, on Run's thread:
  // for what needs the server itself (metrics watching its counts,
  // velport/metrics). Run keeps the server until its handlers are done
  // (or leaves it behind with them), so a weak reference taken here never
  // holds the last one on a server's own thread.
  std::function<void(const std::shared_ptr<http::Server>&)> OnServer;
  // The shutdown notice (http::Server::RegisterOnShutdown): called once,
  // when the first of Run's servers begins to stop (a stop signal, an idle
  // shutdown, a failure), so that long-polls and event streams answer and
  // the graceful shutdown need not wait for them. Runs on the thread that
  // stops that server, holding no lock of the library's; it must not
  // block. Empty: nothing is called.
  std::function<void()> OnShutdown;
};

// Serves `handler` (null: the default router) on `addresses` until a stop
// signal or the end of any server's serving, as described above; returns
// 0 or 1 for main. An empty list is a failure.
int Run(const std::vector<RunAddress>& addresses, http::HandlerPtr handler, const RunOptions& options = {});

}  // namespace velport
