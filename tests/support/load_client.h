// A load client for the load and shutdown-under-load tests: many keep-alive
// connections to a loopback TCP port, driven by a few threads with an epoll
// set each, one request at a time per connection. It counts what happened
// to every request, so that a test can tell an answered request from one
// that was cut short.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velport::testing {

struct LoadOptions {
  int port = 0;  // on 127.0.0.1
  int connections = 100;
  int threads = 4;
  // Responses to collect in all; then every connection closes. 0: no
  // bound, run until every connection has ended (see reconnect).
  int64_t requests = 0;
  // The bytes of one request, sent again after each response.
  std::string request;
  // No connection sends its second request before every connection has
  // had its first answer: all of them are open at the same time.
  bool holdAll = false;
  // A connection that the server ends is opened again, until a connect
  // fails; without it the connection's slot just ends.
  bool reconnect = false;
  // Status every response must have.
  int status = 200;
  // Connects in progress at once, per thread (the listen backlog is finite).
  int maxConnecting = 128;
  std::chrono::milliseconds timeout{120000};
};

// Plain data, so that a child process can hand it back through a pipe.
struct LoadStats {
  int64_t connected = 0;   // connections established
  int64_t refused = 0;     // connects that failed (refused, reset)
  int64_t sent = 0;        // requests sent whole
  int64_t answered = 0;    // responses received whole, with the expected status
  int64_t partial = 0;     // responses begun but cut off by the end of the connection
  int64_t unanswered = 0;  // requests sent whose connection ended before any response byte
  int64_t closedByServer = 0;  // connections the server ended (after "Connection: close" or idle)
  int64_t errors = 0;      // anything else: a bad response, a wrong status, an I/O error
  int64_t maxOpen = 0;     // the most connections open at once
  bool timedOut = false;
  char firstError[200] = {};
};

// Runs the load and returns its counts; blocks until done or timed out.
LoadStats RunLoad(const LoadOptions& opts);

}  // namespace velport::testing
