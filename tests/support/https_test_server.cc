/*
 * Serves HTTPS on a loopback port for one test. The constructor starts a thread in ServeTLS; Stop
 * shuts the server down and joins the thread before reading served_, which that thread writes.
 */
#include "support/https_test_server.h"

#include <gtest/gtest.h>

#include <string>

#include "velport/base/context.h"
#include "velport/net/listener.h"

namespace velport::testing {

HttpsTestServer::HttpsTestServer(http::HandlerPtr h, const http::ServerOptions& options, const TestCerts& certs)
    : server_(std::make_unique<http::Server>(std::move(h), options)) {
  auto [ln, err] = net::ListenTCP("127.0.0.1:0");
  if (err) {
    ADD_FAILURE() << "listen: " << err.Message();
    return;
  }
  port_ = std::stoi(ln->Addr().substr(ln->Addr().rfind(':') + 1));
  serving_ = std::thread([this, l = ln, cert = certs.cert, key = certs.key] { served_ = server_->ServeTLS(l, cert, key); });
}

Error HttpsTestServer::Stop() {
  (void)server_->Shutdown(Context::Background());
  if (serving_.joinable()) serving_.join();
  return served_;
}

HttpsTestServer::~HttpsTestServer() { (void)Stop(); }

}  // namespace velport::testing
