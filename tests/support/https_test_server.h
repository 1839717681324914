// An http::Server serving HTTPS (HTTP/2 or HTTP/1.1 by ALPN) on 127.0.0.1,
// on a port of the system's choice, on a thread of its own.
#pragma once

#include <memory>
#include <thread>

#include "support/tls_certs.h"
#include "velport/base/error.h"
#include "velport/http/handler.h"
#include "velport/http/options.h"
#include "velport/http/server.h"

namespace velport::testing {

class HttpsTestServer {
 public:
  HttpsTestServer(http::HandlerPtr h, const http::ServerOptions& options, const TestCerts& certs);
  // Shuts the server down (if the test didn't) and joins the serving thread.
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return port_; }
  http::Server& server() { return *server_; }
  // Shuts down gracefully and returns what ServeTLS returned.
  Error Stop();

 private:
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::thread serving_;
  Error served_;
};

}  // namespace velport::testing
