/*
 * Opens the listener, then runs Serve on a std::async thread. The destructor closes the server
 * first so that Serve can return, waits for its result, and only then frees the server.
 */
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velport::testing {

namespace {

http::ServerOptions WithThreads(int threads) {
  http::ServerOptions o;
  o.Threads = threads;
  return o;
}

}  // namespace

TestServer::TestServer(http::HandlerPtr h, int threads, const std::string& unixPath)
    : TestServer(std::move(h), WithThreads(threads), unixPath) {}

TestServer::TestServer(http::HandlerPtr h, const http::ServerOptions& options, const std::string& unixPath)
    : server_(std::make_unique<http::Server>(std::move(h), options)) {
  auto [ln, err] = unixPath.empty() ? net::ListenTCP("127.0.0.1:0") : net::ListenUnix(unixPath);
  if (err) ADD_FAILURE() << "listen: " << err.Message();
  ln_ = ln;
  if (ln_ && unixPath.empty()) port_ = std::atoi(ln_->Addr().substr(ln_->Addr().rfind(':') + 1).c_str());
  if (ln_) {
    http::Server* s = server_.get();
    net::ListenerPtr l = ln_;
    served_ = std::async(std::launch::async, [s, l] { return s->Serve(l); });
  }
}

Error TestServer::ServeResult() {
  // A future gives up its value once, so the result is kept for later calls, the destructor's
  // among them.
  if (!haveResult_ && served_.valid()) {
    result_ = served_.get();
    haveResult_ = true;
  }
  return result_;
}

TestServer::~TestServer() {
  (void)server_->Close();
  (void)ServeResult();
  server_.reset();
}

}  // namespace velport::testing
