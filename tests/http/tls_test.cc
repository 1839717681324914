// HTTPS end to end: a Server serving TLS on a loopback listener, talked to
// by real clients (curl, h2load, openssl s_client) over HTTP/2 and
// HTTP/1.1 as ALPN decides.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/tls_certs.h"
#include "support/tls_client.h"
#include "velport/base/context.h"
#include "velport/base/log.h"
#include "velport/http/handler.h"
#include "velport/http/server.h"
#include "velport/net/listener.h"

namespace velport::http {
namespace {

using testing::CommandResult;
using testing::RunCommand;
using testing::ShellQuote;
using testing::TestCerts;

// Nearly all tests share a fixture that starts a fresh server on a port the kernel picks, runs
// ServeTLS in its own thread and answers by request path. Clients then check what comes back,
// either as the output of a command or as raw bytes read through TlsClient. Gate keeps handlers
// running until a test or TearDown opens it, which is how a shutdown meets streams still in
// flight. What ServeTLS returned may be read only after its thread is joined. The tests outside
// the fixture build their own server, for a Unix socket, a hard close and certificates that fail
// to load.
bool haveTool(const std::string& name) { return RunCommand("command -v " + name).status == 0; }

// Handlers that tests hold back until they say so.
struct Gate {
  // Guards every field below. A test that looks at peers directly has to take it too, since
  // handlers append from server threads.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  // Never goes back to false, so a handler entering after Open passes straight through.
  bool open = false;
  std::vector<std::string> peers;

  void Enter(const std::string& peer) {
    std::unique_lock lk(mu);
    ++entered;
    peers.push_back(peer);
    // Waiters for entries and waiters for the opening share this one condition variable, so
    // notify_all is needed: a single wakeup could land on the wrong kind.
    cv.notify_all();
    // The bound keeps a failed test from holding a handler forever. The result is ignored, so
    // after 60 seconds the handler goes on even though the gate is shut.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return open; });
  }
  // Counts entries since the gate was made, not handlers inside it now. False means that fewer
  // than n came within 30 seconds.
  bool WaitEntered(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return entered >= n; });
  }
  // Can be called again without effect, as TearDown does after a test has already opened the gate.
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// A bare TLS client, for connections that stay open and bytes that curl
// would hide.
class TlsClient {
 public:
  TlsClient(int port, const std::string& alpn) : tls_(port, {alpn}, std::chrono::seconds(30)) {}
  bool ok() const { return tls_.ok(); }
  std::string Alpn() const { return tls_.Alpn(); }
  // The size must fit an int. In OpenSSL's default mode a positive result means that the whole
  // string was written, even when it takes many records.
  bool Send(const std::string& bytes) {
    return SSL_write(tls_.ssl(), bytes.data(), static_cast<int>(bytes.size())) > 0;
  }
  // Reads until `until` is found in what came (true) or the stream ends.
  bool ReadUntil(const std::string& until) {
    // Searches everything received so far, so a match split across two reads is still found.
    // Nothing is consumed: asking again for the same text succeeds at once without reading.
    while (in_.find(until) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  // n counts from the start of the connection, not from the bytes already looked at.
  bool ReadAtLeast(size_t n) {
    while (in_.size() < n) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  // Reads until the server closes; false if it does not within the bound.
  bool ReadToEnd() {
    // Bytes that arrive before the close are still appended to in_, so In() afterwards holds the
    // whole stream.
    while (ReadSome()) {
    }
    return eof_;
  }
  const std::string& In() const { return in_; }

 private:
  bool ReadSome() {
    char buf[16384];
    // 16384 bytes is the most plaintext one TLS record carries, so a single call can take a full
    // record.
    const int n = SSL_read(tls_.ssl(), buf, sizeof buf);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
    // Has to come right after the SSL_read on the same thread, because it consults that thread's
    // error queue and, through the test below, errno.
    const int e = SSL_get_error(tls_.ssl(), n);
    // A close_notify, a dropped connection and a TLS failure all count as the end. A socket
    // timeout (EAGAIN or EWOULDBLOCK) does not, which is how ReadToEnd can tell a server that
    // closed from one that stayed silent.
    eof_ = e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK) ||
           e == SSL_ERROR_SSL;
    return false;
  }
  testing::TlsConnection tls_;
  bool eof_ = false;
  std::string in_;
};

// The frame types of the HTTP/2 frames in `bytes` (after the server's
// part of the connection start, which is all frames).
std::vector<int> frameTypes(const std::string& bytes) {
  std::vector<int> types;
  size_t at = 0;
  // Each frame is a 9-byte header and its payload. A header 00 00 04 08 and five more bytes gives
  // length 4 and type 8, and moves at by 13. Fewer than 9 bytes left over are ignored, while a
  // frame with a cut-off payload is still listed.
  while (at + 9 <= bytes.size()) {
    // The length is 24 bits, big-endian. Going through unsigned char keeps bytes of 0x80 and above
    // from being sign-extended where char is signed.
    const size_t len = (static_cast<unsigned char>(bytes[at]) << 16) | (static_cast<unsigned char>(bytes[at + 1]) << 8) |
                       static_cast<unsigned char>(bytes[at + 2]);
    types.push_back(static_cast<unsigned char>(bytes[at + 3]));
    at += 9 + len;
  }
  return types;
}

class TlsServeTest : public ::testing::Test {
 protected:
  // Made once for the whole suite and shared by its tests, which also put files of their own into
  // its directory.
  static void SetUpTestSuite() { certs_ = new TestCerts; }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    // A failed assertion or a skip here leaves out the test body, but TearDown still runs, so it
    // must cope with a server_ or serving_ that was never set up.
    ASSERT_TRUE(certs_->ok()) << certs_->error;
    if (!haveTool("curl")) GTEST_SKIP() << "curl is not installed";
    server_ = std::make_unique<Server>(MakeHandler([this](ResponseWriter& w, Request& r) { Serve(w, r); }));
    server_->SetThreads(2);
    // Port 0 lets the kernel choose a free one. The socket is listening before the serving thread
    // starts, so a client that connects early waits in the backlog and is not refused.
    auto [ln, err] = net::ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Message();
    ln_ = ln;
    base_ = "https://127.0.0.1:" + ln_->Addr().substr(ln_->Addr().rfind(':') + 1);
    // result_ is written by this thread without a lock; joining serving_ is what makes it
    // readable.
    serving_ = std::thread([this] { result_ = server_->ServeTLS(ln_, certs_->cert, certs_->key); });
  }

  void TearDown() override {
    // Comes before Shutdown, which would otherwise wait for handlers still held in the gate.
    gate_.Open();
    // Not joinable when the test has shut down and joined by itself, or when SetUp stopped early.
    if (server_ && serving_.joinable()) {
      (void)server_->Shutdown(Context::Background());
      serving_.join();
    }
    // Only after the join, because ServeTLS runs on this object until it returns.
    server_.reset();
  }

  void Serve(ResponseWriter& w, Request& r) {
    if (r.Path == "/proto") {
      w.Write(r.Proto);
    } else if (r.Path == "/echo") {
      std::string body;
      char buf[8192];
      for (;;) {
        auto [n, err] = r.body->Read(buf, sizeof buf);
        // An error ends the loop just as the end of the body does. A body cut short then shows in
        // the size that is reported.
        if (err || n == 0) break;
        body.append(buf, n);
      }
      // Answers with size and hash, not the bytes, so large uploads compare cheaply. std::hash
      // need only agree within one run of a program, which holds here as server and test share a
      // process.
      w.Write(std::to_string(body.size()) + " " + std::to_string(std::hash<std::string>{}(body)));
    } else if (r.Path == "/openssl-error") {
      // The handler's own use of OpenSSL leaves an error in the thread's
      // queue, which the connection's next read must not take for its own.
      ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
      w.Write("left an error\n");
    } else if (r.Path == "/slow") {
      gate_.Enter(r.RemoteAddr);
      w.Write("done\n");
    } else {
      w.Write("hello\n");
    }
  }

  // args goes to the shell unquoted so that it splits into options; callers quote any file name in
  // it. How the certificate is checked is also left to them, with --cacert or -k.
  CommandResult Curl(const std::string& args, const std::string& path) {
    return RunCommand("curl -sS --max-time 60 " + args + " " + ShellQuote(base_ + path));
  }

  static TestCerts* certs_;
  std::unique_ptr<Server> server_;
  net::ListenerPtr ln_;
  std::string base_;
  std::thread serving_;
  Error result_;
  Gate gate_;
};

TestCerts* TlsServeTest::certs_ = nullptr;

TEST_F(TlsServeTest, AlpnChoosesTheProtocol) {
  struct Case {
    const char* args;
    const char* statusLine;
    const char* proto;
  } cases[] = {
      {"--http2", "HTTP/2 200", "HTTP/2.0"},
      {"--http1.1", "HTTP/1.1 200 OK", "HTTP/1.1"},
      // No ALPN at all: HTTP/1.1.
      {"--no-alpn --http1.1", "HTTP/1.1 200 OK", "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    // The root alone is trusted: verification needs the intermediate that
    // the certificate file carries after the leaf.
    CommandResult r = Curl(std::string("-D - --cacert ") + ShellQuote(certs_->root) + " " + c.args, "/proto");
    ASSERT_EQ(r.status, 0) << c.args << ": " << r.output;
    // With -D - curl prints the response header before the body on the same stream, so the output
    // starts with the status line and ends with the protocol the handler saw.
    EXPECT_EQ(r.output.substr(0, std::string(c.statusLine).size()), c.statusLine) << r.output;
    EXPECT_EQ(r.output.substr(r.output.size() - std::string(c.proto).size()), c.proto) << r.output;
  }
}

TEST_F(TlsServeTest, ClientOfferingOnlyOtherProtocolsGetsHttp11) {
  if (!haveTool("openssl")) GTEST_SKIP();
  const std::string port = base_.substr(base_.rfind(':') + 1);
  // -quiet also keeps s_client from hanging up when its input ends, and Connection: close makes
  // the server end the connection, so the command finishes well before its timeout.
  CommandResult r = RunCommand("printf 'GET /proto HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
                               "timeout 60 openssl s_client -quiet -alpn spdy/3 -connect 127.0.0.1:" +
                               port);
  EXPECT_NE(r.output.find("HTTP/1.1 200 OK"), std::string::npos) << r.output;
  // Matches the body, not the status line: only the body follows a blank line directly.
  EXPECT_NE(r.output.find("\r\n\r\nHTTP/1.1"), std::string::npos) << r.output;
}

TEST_F(TlsServeTest, Http2CompletesResponsesAndTakesBodies) {
  // Short body: sniffed type, a length, a date.
  CommandResult get = Curl("-k --http2 -D -", "/");
  ASSERT_EQ(get.status, 0) << get.output;
  EXPECT_NE(get.output.find("content-type: text/plain; charset=utf-8\r\n"), std::string::npos) << get.output;
  // The handler sets no header and writes just the 6 bytes of "hello\n"; type, length and date are
  // added by the server.
  EXPECT_NE(get.output.find("content-length: 6\r\n"), std::string::npos) << get.output;
  EXPECT_NE(get.output.find("date: "), std::string::npos) << get.output;
  EXPECT_EQ(get.output.substr(get.output.size() - 6), "hello\n");

  // HEAD: the same header, no body.
  CommandResult head = Curl("-k --http2 -I", "/");
  ASSERT_EQ(head.status, 0) << head.output;
  EXPECT_EQ(head.output.substr(0, 10), "HTTP/2 200");
  EXPECT_NE(head.output.find("content-length: 6\r\n"), std::string::npos) << head.output;
  EXPECT_EQ(head.output.find("hello"), std::string::npos) << head.output;

  // A request body larger than every flow-control window.
  std::string upload(3 * 1024 * 1024 + 5, '\0');
  // i * 31 alone repeats every 256 bytes. Adding i / 4099 shifts the pattern by one every 4099
  // bytes, so that blocks lost, doubled or swapped are likely to change the hash.
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 31 + i / 4099);
  const std::string file = certs_->dir + "/upload.bin";
  // The temporary stream is flushed and closed at the end of this statement, before curl opens the
  // file.
  std::ofstream(file, std::ios::binary) << upload;
  // --data-binary sends the file as it is, where plain --data would drop the newline bytes that
  // the pattern contains.
  CommandResult post = Curl("-k --http2 --data-binary @" + ShellQuote(file), "/echo");
  ASSERT_EQ(post.status, 0) << post.output;
  EXPECT_EQ(post.output, std::to_string(upload.size()) + " " + std::to_string(std::hash<std::string>{}(upload)));
}

TEST_F(TlsServeTest, ManyConcurrentStreams) {
  if (!haveTool("h2load")) GTEST_SKIP() << "h2load is not installed";
  // 8 connections with up to 32 streams each put as many as 256 requests in flight at once,
  // against a server set to two threads.
  CommandResult r = RunCommand("timeout 120 h2load -n 4000 -c 8 -m 32 " + ShellQuote(base_ + "/"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Application protocol: h2"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("4000 total, 4000 started, 4000 done, 4000 succeeded"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("status codes: 4000 2xx"), std::string::npos) << r.output;
}

TEST_F(TlsServeTest, Http2ConnectionServesOnAfterGivingBackItsBuffersWhenQuiet) {
  // A quiet HTTP/2 connection gives back TLS's record buffers and
  // nghttp2's spare blocks a second or two after its last traffic; what
  // comes then, a request and an upload of several records, finds them
  // made again.
  testing::H2Client c(std::stoi(base_.substr(base_.rfind(':') + 1)));
  ASSERT_TRUE(c.ok());
  // Counts from the moment of the call, so each Pump gets a full 10 seconds however long the
  // sleeps before it took.
  const auto until = [](int seconds) { return std::chrono::steady_clock::now() + std::chrono::seconds(seconds); };
  const int32_t first = c.Request("/");
  ASSERT_TRUE(c.Pump([&] { return c.At(first).closed; }, until(10)));
  EXPECT_EQ(c.At(first).body, "hello\n");
  // The second round shows that buffers made again can be given back and made again once more.
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // 102400 bytes, then 102401, so at least seven records at 16384 each. Letter and length differ
    // by round, so data left from the first would not pass for the second.
    const std::string upload(100 * 1024 + round, static_cast<char>('a' + round));
    const int32_t get = c.Request("/");
    const int32_t post = c.Request("/echo", &upload, upload.size());
    c.Finish(post, "");
    ASSERT_TRUE(c.Pump([&] { return c.At(get).closed && c.At(post).closed; }, until(10)));
    EXPECT_EQ(c.At(get).body, "hello\n");
    EXPECT_EQ(c.At(post).body,
              std::to_string(upload.size()) + " " + std::to_string(std::hash<std::string>{}(upload)));
  }
}

TEST_F(TlsServeTest, FailedHandshakeIsLoggedAndServingGoesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The log is written from server threads, hence the lock around lines.
  StdLogger().SetSink([&](std::string_view m) {
    std::lock_guard lk(mu);
    lines.emplace_back(m);
  });
  // Plain HTTP on the TLS port.
  const int port = std::stoi(base_.substr(base_.rfind(':') + 1));
  {
    auto conn = testing::Conn::Tcp("127.0.0.1", port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The client sends nothing more and does not hang up, so the close has to come from the
    // server.
    EXPECT_TRUE(conn.WaitClosed());
  }
  CommandResult r = Curl("-k --http2", "/");
  StdLogger().SetSink(nullptr);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "hello\n");
  std::lock_guard lk(mu);
  // Exactly one line: the good curl request that followed must log nothing.
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "http: TLS handshake error from 127.0.0.1:";
  const size_t at = lines[0].find(prefix);
  ASSERT_NE(at, std::string::npos) << lines[0];
  // The search starts behind the prefix to step over the client's port. "http request" is
  // OpenSSL's own reason text for plain HTTP where a handshake was due.
  EXPECT_NE(lines[0].find(": http request\n", at + prefix.size()), std::string::npos) << lines[0];
}

TEST_F(TlsServeTest, GracefulShutdownLetsHttp2StreamsFinish) {
  // Two streams on one connection, both held in their handlers.
  CommandResult client;
  // RunCommand blocks until both transfers end, so it needs its own thread; client may be read
  // only after the join.
  std::thread curl([&] {
    // Progress output of parallel transfers ignores -s: keep stderr apart.
    client = RunCommand("curl -sk --max-time 60 --http2 -Z --parallel-max 2 " + ShellQuote(base_ + "/slow") + " " +
                        ShellQuote(base_ + "/slow") + " 2>/dev/null");
  });
  // Shutdown must not begin before both streams are in their handlers, or there would be nothing
  // for it to wait for. It also makes peers[0] and peers[1] valid.
  ASSERT_TRUE(gate_.WaitEntered(2));
  {
    std::lock_guard lk(gate_.mu);
    EXPECT_EQ(gate_.peers[0], gate_.peers[1]);  // one connection
  }

  // Starts out as an error, so the check at the end passes only if Shutdown replaced it with
  // success.
  Error shutdownErr = Error::New("not returned");
  std::atomic<bool> shutDown{false};
  std::thread stopper([&] {
    shutdownErr = server_->Shutdown(Context::Background());
    shutDown = true;
  });
  // The listener closes at once: a new connection is refused while the
  // streams are still running.
  const int port = std::stoi(base_.substr(base_.rfind(':') + 1));
  bool refused = false;
  // Up to 3000 tries 10 ms apart, about 30 seconds, since the stopper thread may not have closed
  // the listener yet.
  for (int i = 0; i < 3000 && !refused; ++i) {
    auto c = testing::Conn::Tcp("127.0.0.1", port);
    refused = !c.ok();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  // Both handlers are still held, so a Shutdown that had returned by now would have abandoned
  // them.
  EXPECT_FALSE(shutDown.load());

  gate_.Open();
  stopper.join();
  curl.join();
  // Makes result_ readable and leaves TearDown nothing to shut down.
  serving_.join();
  EXPECT_FALSE(shutdownErr) << shutdownErr.Message();
  EXPECT_TRUE(result_.Is(ErrServerClosed)) << ErrorText(result_);
  EXPECT_EQ(client.status, 0) << client.output;
  EXPECT_EQ(client.output, "done\ndone\n");
}

TEST_F(TlsServeTest, Http11OverTlsTakesBodiesAndKeepsAlive) {
  const int port = std::stoi(base_.substr(base_.rfind(':') + 1));
  TlsClient c(port, "http/1.1");
  ASSERT_TRUE(c.ok());
  std::string upload(1024 * 1024 + 3, 'z');
  // Marks every 97th byte with a changing letter: 'a' at 0, 't' at 97 (97 % 26 is 19), 'm' at 194.
  // Pieces out of place then alter the hash.
  for (size_t i = 0; i < upload.size(); i += 97) upload[i] = static_cast<char>('a' + i % 26);
  // A body larger than any TLS record, then a pipelined request.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(upload.size()) +
                     "\r\n\r\n" + upload + "GET /proto HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("HTTP/1.1 200 OK\r\n"));
  // Waits for the second response's body. The first body begins with its size, 1048579, so it
  // cannot match.
  ASSERT_TRUE(c.ReadUntil("\r\n\r\nHTTP/1.1")) << c.In();
  const std::string want = std::to_string(upload.size()) + " " + std::to_string(std::hash<std::string>{}(upload));
  // The second status line must follow the first body directly, which proves the order of the
  // answers and that no stray bytes lie between them.
  EXPECT_NE(c.In().find("\r\n\r\n" + want + "HTTP/1.1 200 OK\r\n"), std::string::npos) << c.In();
}

TEST_F(TlsServeTest, AnErrorAHandlerLeavesInOpenSslsQueueFailsNoRead) {
  const int port = std::stoi(base_.substr(base_.rfind(':') + 1));
  TlsClient c(port, "http/1.1");
  ASSERT_TRUE(c.ok());
  // SSL_get_error looks at the thread's error queue first, so a leftover entry could turn a read
  // that merely has no data yet into a fatal TLS error.
  ASSERT_TRUE(c.Send("GET /openssl-error HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("left an error\n"));
  // The server has read (and found nothing) since; the connection serves on.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c.Send("GET /proto HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.ReadUntil("\r\n\r\nHTTP/1.1")) << c.In();
}

TEST_F(TlsServeTest, ShutdownClosesIdleConnectionsOfEveryKind) {
  const int port = std::stoi(base_.substr(base_.rfind(':') + 1));
  // Connected, handshake never started.
  auto raw = testing::Conn::Tcp("127.0.0.1", port);
  ASSERT_TRUE(raw.ok());
  // HTTP/1.1 over TLS after one request, kept alive.
  TlsClient h1(port, "http/1.1");
  ASSERT_TRUE(h1.ok());
  EXPECT_EQ(h1.Alpn(), "http/1.1");
  ASSERT_TRUE(h1.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The whole response is read first, so the connection is idle when Shutdown comes.
  ASSERT_TRUE(h1.ReadUntil("hello\n"));
  // HTTP/2 with the connection started and no stream.
  TlsClient h2(port, "h2");
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(h2.Alpn(), "h2");
  // The client preface and an empty SETTINGS frame (type 4, stream 0). The explicit 9 is needed
  // because the frame starts with NUL bytes, which would end a plain C string.
  ASSERT_TRUE(h2.Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9)));
  ASSERT_TRUE(h2.ReadAtLeast(9));  // the server's SETTINGS: its session runs

  // Can run on the test's own thread: with no request in progress, nothing here has to be released
  // for it to return.
  EXPECT_FALSE(server_->Shutdown(Context::Background()));
  serving_.join();
  EXPECT_TRUE(result_.Is(ErrServerClosed)) << ErrorText(result_);

  EXPECT_TRUE(raw.WaitClosed());
  EXPECT_TRUE(h1.ReadToEnd());
  ASSERT_TRUE(h2.ReadToEnd());
  // In() reaches back to the server's first bytes, so the list covers the connection from its
  // opening frame to its last.
  const std::vector<int> types = frameTypes(h2.In());
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), 4);  // SETTINGS
  EXPECT_EQ(types.back(), 7);   // GOAWAY
}

TEST(TlsServeUnix, ServesHttpsOnAUnixSocket) {
  if (!haveTool("curl")) GTEST_SKIP() << "curl is not installed";
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  const std::string path = certs.dir + "/web.sock";
  auto [ln, err] = net::ListenUnix(path);
  ASSERT_FALSE(err) << err.Message();
  Server server(MakeHandler([](ResponseWriter& w, Request& r) { w.Write(r.Proto + " " + r.RemoteAddr); }));
  server.SetThreads(2);
  Error served;
  // served belongs to this thread until the join below.
  std::thread serving([&] { served = server.ServeTLS(ln, certs.cert, certs.key); });
  for (const char* proto : {"--http2", "--http1.1"}) {
    // curl connects to the socket path; the host in the URL only supplies the names sent in the
    // request.
    CommandResult r = RunCommand("curl -sS -k --max-time 60 " + std::string(proto) + " --unix-socket " +
                                 ShellQuote(path) + " https://localhost/");
    EXPECT_EQ(r.status, 0) << r.output;
    // curl's end of the socket is bound to no path, so the remote address reads "@".
    EXPECT_EQ(r.output, std::string(proto) == "--http2" ? "HTTP/2.0 @" : "HTTP/1.1 @");
  }
  EXPECT_FALSE(server.Shutdown(Context::Background()));
  serving.join();
  EXPECT_TRUE(served.Is(ErrServerClosed)) << ErrorText(served);
}

TEST(TlsServeClose, HardCloseFailsTheWritesOfRunningHttp2Handlers) {
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, failed = false;
  auto server = std::make_unique<Server>(MakeHandler([&](ResponseWriter& w, Request&) {
    // 10000 chunks of 16 KB are about 164 MB. The client's empty SETTINGS leaves the stream window
    // at its default of 65535 bytes, which the fourth chunk already exceeds.
    const std::string chunk(16 * 1024, 'x');
    {
      std::lock_guard lk(mu);
      writing = true;
      cv.notify_all();
    }
    // The client never reads: the stream window fills and Write blocks.
    for (int i = 0; i < 10000; ++i)
      if (w.Write(chunk).err) break;
    std::lock_guard lk(mu);
    failed = true;
    cv.notify_all();
  }));
  server->SetThreads(2);
  auto [ln, err] = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err) << err.Message();
  const int port = std::stoi(ln->Addr().substr(ln->Addr().rfind(':') + 1));
  Error served;
  // The init capture gives the thread its own copy of the listener handle and avoids the limits on
  // capturing a structured binding in a lambda.
  std::thread serving([&, ln = ln] { served = server->ServeTLS(ln, certs.cert, certs.key); });

  TlsClient c(port, "h2");
  ASSERT_TRUE(c.ok());
  // Preface, empty SETTINGS, then HEADERS for GET / (HPACK: static-table
  // :method GET, :scheme https, :path /, and :authority "x").
  const std::string headers = std::string("\x82\x87\x84\x41\x01x", 6);
  // The second 9-byte header announces 6 bytes of HEADERS on stream 1, with flags 0x05 for
  // END_STREAM and END_HEADERS. Its length must be kept equal to the size of headers.
  ASSERT_TRUE(c.Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9) +
                     std::string("\0\0\x06\x01\x05\0\0\0\x01", 9) + headers));
  {
    std::unique_lock lk(mu);
    // Close has to find the handler running, or no write would be there to fail.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return writing; }));
  }
  // Close and not Shutdown, which would wait for a handler that is stuck until this client reads.
  EXPECT_FALSE(server->Close());
  serving.join();
  EXPECT_TRUE(served.Is(ErrServerClosed)) << ErrorText(served);
  {
    std::unique_lock lk(mu);
    // Waits on the condition and does not just test the flag, since the handler may still be on
    // its way out after ServeTLS has returned.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return failed; }));
  }
  // Destroys the server while the client is still connected; at the end of the scope c would go
  // first.
  server.reset();
}

// Certificate and key are read before anything is accepted; a failure comes
// back at once and leaves no listener behind.
TEST(TlsServeLoad, LoadFailuresReturnAtOnceAndCloseTheListener) {
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  const std::string missing = certs.dir + "/missing.pem";
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {missing, certs.key, "open " + missing + ": no such file or directory"},
      {certs.cert, missing, "open " + missing + ": no such file or directory"},
      {certs.cert, certs.otherKey, "tls: private key does not match public key"},
      {certs.cert, "", "open : no such file or directory"},
  };
  // Each case gets its own server and listener, because a failed load closes the listener it was
  // given.
  for (const Case& c : cases) {
    Server server(MakeHandler([](ResponseWriter& w, Request&) { w.Write("never\n"); }));
    auto [ln, err] = net::ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Message();
    const int port = std::stoi(ln->Addr().substr(ln->Addr().rfind(':') + 1));
    // Called on the test's own thread, which works only because a failed load returns without
    // serving.
    Error served = server.ServeTLS(ln, c.cert, c.key);
    EXPECT_EQ(served.Message(), c.want);
    EXPECT_EQ(ln->Fd(), -1);
    // Checks from outside what Fd() reports: nothing listens on the port any more.
    EXPECT_FALSE(testing::Conn::Tcp("127.0.0.1", port).ok());
  }
}

}  // namespace
}  // namespace velport::http
