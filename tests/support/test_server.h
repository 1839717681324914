// A velport::http::Server serving a loopback TCP (or Unix) listener on a
// thread of its own, for tests that talk to it over real sockets.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "velport/base/error.h"
#include "velport/http/handler.h"
#include "velport/http/server.h"
#include "velport/net/listener.h"

namespace velport::testing {

class TestServer {
 public:
  // Listens on 127.0.0.1 with a port of the system's choice (or on the
  // Unix socket `unixPath` when given) and starts serving.
  explicit TestServer(http::HandlerPtr h, int threads = 0, const std::string& unixPath = "");
  TestServer(http::HandlerPtr h, const http::ServerOptions& options, const std::string& unixPath = "");
  // Closes the server if the test didn't, and joins the serving thread.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  http::Server& server() { return *server_; }
  const net::ListenerPtr& listener() const { return ln_; }
  // What Serve returned; waits for it.
  Error ServeResult();

 private:
  std::unique_ptr<http::Server> server_;
  net::ListenerPtr ln_;
  int port_ = 0;
  std::future<Error> served_;
  bool haveResult_ = false;
  Error result_;
};

}  // namespace velport::testing
