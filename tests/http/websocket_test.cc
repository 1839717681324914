// WebSockets over real loopback connections: the handshake and its
// refusals, echoed messages (text, 1 MiB binary, fragments), pings,
// the close handshake both ways, violations closed with their codes,
// permessage-deflate, subprotocols, and a writer on another thread while
// the handler waits in Read.
#include "velport/http/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.h"
#include "support/https_test_server.h"
#include "support/shell.h"
#include "support/test_server.h"
#include "support/tls_certs.h"
#include "support/ws_client.h"
#include "support/ws_script.h"
#include "velport/http/compress.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::WsClient;
using Type = WebSocket::MessageType;

// The top bit of a frame's first byte marks the last fragment and the low four bits hold the
// opcode, so kFin | kText is 0x81 and a fragment with more to follow goes out as plain kText.
constexpr uint8_t kFin = 0x80;
constexpr uint8_t kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9;

// The code goes first in two bytes, high byte first: 1001 is 0x03E9 and becomes 0x03, 0xE9. No
// range check is made, so the tests can also build codes that a peer must not send, such as 1005.
std::string ClosePayload(int code, std::string_view reason = {}) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  p.append(reason);
  return p;
}

// How the handler's WebSocket ended (the first to end, when there are
// several), for the test to look at.
struct Ending {
  // Guards the plain fields below. A test with a single connection may read them without it once
  // done is ready, because Done runs after the handler's last write to them.
  std::mutex mu;
  std::promise<void> done;
  // A promise can be set only once and a second set_value throws; with several connections on one
  // Ending, the later ones pass through Done without effect.
  std::once_flag once;
  void Done() {
    std::call_once(once, [&] { done.set_value(); });
  }
  std::string readError;
  // True only when Read failed with ErrWebSocketClosed; a violation that the server itself closes
  // for leaves it false.
  bool closedByPeer = false;
  int peerCode = 0;
  std::string peerReason;
  // Starts as a text that ErrorText does not give for success, which is "<nil>", so a Close that
  // never ran can't pass for one that succeeded.
  std::string closeError = "(not called)";
};

// Echoes every message; "close-me" makes it close with 4000 instead.
HandlerPtr Echo(WebSocketOptions o = {}, std::shared_ptr<Ending> end = std::make_shared<Ending>()) {
  // The options are copied and the Ending is shared, so the handler does not depend on the locals
  // of the test that made it.
  return MakeHandler([o, end](ResponseWriter& w, Request& r) {
    auto [ws, err] = AcceptWebSocket(w, r, o);
    // A refused handshake leaves the Ending untouched and done unset: a test that waits for done
    // needs a connection that was accepted.
    if (err) return;
    // Sent before the first Read, so the client gets this message without sending one.
    if (r.RawQuery == "subprotocol") (void)ws->Write(Type::Text, "subprotocol=" + ws->Subprotocol());
    for (;;) {
      auto [m, rerr] = ws->Read();
      if (rerr) {
        // The lock ends with this block, ahead of Done, so a test woken by done can take the mutex
        // at once.
        std::lock_guard lk(end->mu);
        end->readError = rerr.Message();
        end->closedByPeer = rerr.Is(ErrWebSocketClosed);
        end->peerCode = ws->PeerCloseCode();
        end->peerReason = ws->PeerCloseReason();
        break;
      }
      if (m.Data == "close-me") {
        // Called without the lock, since Close may wait for the peer for as long as CloseTimeout
        // allows.
        const Error cerr = ws->Close(4000, "asked");
        std::lock_guard lk(end->mu);
        end->closeError = ErrorText(cerr);
        break;
      }
      // A true result is an error, and the loop then ends with readError still empty.
      if (ws->Write(m.Type, m.Data)) break;
    }
    end->Done();
  });
}

// One connection carries every step, so each reply also shows that the frame before it was
// consumed to its last byte.
TEST(WebSocket, EchoesTextBinaryAndFragmentsAndAnswersPings) {
  TestServer s(Echo());
  WsClient c(s.port(), "/");
  ASSERT_EQ(c.status(), 101) << c.head();
  EXPECT_EQ(c.Field("Upgrade"), "websocket");
  EXPECT_EQ(c.Field("Connection"), "Upgrade");
  // The value is derived from the client's key by SHA-1 and base64, so a fixed string can be
  // expected here only because the client's key is fixed too.
  EXPECT_EQ(c.Field("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(c.Field("Sec-WebSocket-Extensions"), "");  // none offered
  EXPECT_EQ(c.Field("Sec-WebSocket-Protocol"), "");

  ASSERT_TRUE(c.SendMessage(true, "hello"));
  auto f = c.ReadFrame();
  ASSERT_TRUE(f);
  // 0x81 is a final text frame without RSV1, as no compression was agreed. A server's frames must
  // not be masked, while a client's must be.
  EXPECT_EQ(f->b0, 0x81);
  EXPECT_FALSE(f->masked);
  EXPECT_EQ(f->payload, "hello");

  // 1 MiB is over 65535 bytes, so the frame needs the 64-bit length form.
  std::string big(1 << 20, '\0');
  // i * 131 alone repeats every 256 bytes; adding i >> 12 shifts the pattern in each 4 KiB block.
  // Byte 0 is 0 and byte 4096 is 1, so a lost or swapped block is noticed. The 256 blocks of the
  // MiB all differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  ASSERT_TRUE(c.SendMessage(false, big));
  f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->b0, 0x82);
  // Compared inside EXPECT_TRUE, so a mismatch does not print both MiB.
  EXPECT_TRUE(f->payload == big);

  // Fragments with a ping between: the pong comes at once, the message
  // when whole.
  ASSERT_TRUE(c.SendFrame(kText, "frag"));
  ASSERT_TRUE(c.SendFrame(kFin | kPing, "are you there"));
  f = c.ReadFrame();
  ASSERT_TRUE(f);
  // 0x8A is kFin with opcode 0xA, a pong, which must carry the ping's payload back.
  EXPECT_EQ(f->b0, 0x8A);
  EXPECT_EQ(f->payload, "are you there");
  ASSERT_TRUE(c.SendFrame(kCont, "men"));
  // Continuations have opcode 0 and take their type from the first fragment, so the echo comes
  // back as one text frame, 0x81, with the three parts joined.
  ASSERT_TRUE(c.SendFrame(kFin | kCont, "ted \xce\xba"));
  f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->b0, 0x81);
  EXPECT_EQ(f->payload, "fragmented \xce\xba");
}

TEST(WebSocket, ThePeersCloseIsAnsweredAndEndsRead) {
  auto end = std::make_shared<Ending>();
  TestServer s(Echo({}, end));
  WsClient c(s.port(), "/");
  ASSERT_EQ(c.status(), 101);
  ASSERT_TRUE(c.SendFrame(kFin | kClose, ClosePayload(1001, "going")));
  auto f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->b0, 0x88);
  EXPECT_EQ(f->closeCode(), 1001);
  EXPECT_TRUE(c.WaitClosed());  // the server ends the connection first
  // The client can see the connection end before the handler has stored its results, so the fields
  // are read only after done. get_future may be called once per promise, hence once per Ending.
  ASSERT_EQ(end->done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(end->closedByPeer) << end->readError;
  EXPECT_EQ(end->peerCode, 1001);
  EXPECT_EQ(end->peerReason, "going");
  EXPECT_EQ(end->readError, "websocket: close 1001: going");
}

// An empty close payload is legal. The answer must be empty too, and the handler learns of the
// missing code through the constant CloseNoStatus, which is not sent on the wire.
TEST(WebSocket, ACloseWithoutACodeIsAnsweredWithout) {
  auto end = std::make_shared<Ending>();
  TestServer s(Echo({}, end));
  WsClient c(s.port(), "/");
  ASSERT_TRUE(c.SendFrame(kFin | kClose, ""));
  auto f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->b0, 0x88);
  EXPECT_EQ(f->payload, "");
  ASSERT_EQ(end->done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(end->peerCode, WebSocket::CloseNoStatus);
}

// The handler starts the close here, so Close has to send its frame and then read on until the
// peer's close arrives, past any data still on its way.
TEST(WebSocket, TheServersCloseWaitsForThePeers) {
  auto end = std::make_shared<Ending>();
  TestServer s(Echo({}, end));
  WsClient c(s.port(), "/");
  ASSERT_TRUE(c.SendMessage(true, "close-me"));
  auto f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->b0, 0x88);
  EXPECT_EQ(f->payload, ClosePayload(4000, "asked"));
  // Data the peer sent before it saw the close is dropped; its close ends it.
  ASSERT_TRUE(c.SendMessage(true, "late"));
  ASSERT_TRUE(c.SendFrame(kFin | kClose, ClosePayload(4000)));
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_EQ(end->done.get_future().wait_for(10s), std::future_status::ready);
  // "<nil>" shows that Close ran and saw the peer's answer; giving up would have left a timeout
  // error, as in the next test.
  EXPECT_EQ(end->closeError, "<nil>");
}

TEST(WebSocket, TheServersCloseGivesUpOnAPeerThatDoesNotAnswer) {
  auto end = std::make_shared<Ending>();
  WebSocketOptions o;
  // Short, so that the test need not sit through a longer wait. The client reads the close frame
  // and then stays silent, which leaves the timeout as the only way out of Close.
  o.CloseTimeout = 200ms;
  TestServer s(Echo(o, end));
  WsClient c(s.port(), "/");
  ASSERT_TRUE(c.SendMessage(true, "close-me"));
  auto f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->b0, 0x88);
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_EQ(end->done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(end->closeError, "websocket: i/o timeout");
}

// A few violations: the server closes with the code, then the connection.
TEST(WebSocket, ViolationsCloseWithTheirCode) {
  struct C {
    const char* name;
    std::string bytes;
    int code;
  };
  // The first case is written by hand because its length byte, 2, lacks the mask bit. 0xFF can't
  // occur in UTF-8, hence 1007; 2000 bytes exceed the limit of 1024, hence 1009; and 1005 is
  // reserved for local use, so receiving it is a protocol error, 1002.
  const std::vector<C> cases = {
      {"unmasked", std::string{static_cast<char>(0x81), 2, 'h', 'i'}, 1002},
      {"text not UTF-8", internal::testing::ClientFrame(kFin | kText, "bad \xff"), 1007},
      {"too big", internal::testing::ClientFrame(kFin | kBinary, std::string(2000, 'x')), 1009},
      {"continuation without a message", internal::testing::ClientFrame(kFin | kCont, "x"), 1002},
      {"close code 1005", internal::testing::ClientFrame(kFin | kClose, ClosePayload(1005)), 1002},
  };
  WebSocketOptions o;
  o.MaxMessageSize = 1024;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case has an Ending and a server of its own, since a promise can't be used for a second
    // case.
    auto end = std::make_shared<Ending>();
    TestServer s(Echo(o, end));
    WsClient c(s.port(), "/");
    ASSERT_EQ(c.status(), 101);
    ASSERT_TRUE(c.SendRaw(tc.bytes));
    auto f = c.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x88);
    EXPECT_EQ(f->closeCode(), tc.code);
    EXPECT_TRUE(c.WaitClosed());
    ASSERT_EQ(end->done.get_future().wait_for(10s), std::future_status::ready);
    // This holds for the last case too: a close frame with a forbidden code counts as a violation,
    // not as the peer's close.
    EXPECT_FALSE(end->closedByPeer);
  }
}

TEST(WebSocket, PermessageDeflate) {
  TestServer s(Echo());
  // client_max_window_bits without a value only says that the client could accept a limit. The
  // server may leave it out of its answer, and the plain reply means that both sides keep their
  // windows between messages.
  WsClient c(s.port(), "/", "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n");
  ASSERT_EQ(c.status(), 101);
  EXPECT_EQ(c.Field("Sec-WebSocket-Extensions"), "permessage-deflate");
  // Several messages, so that both windows carry over.
  const std::string text = "a text that says a text that says something twice";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.SendMessage(true, text, true));
    auto f = c.ReadFrame();
    ASSERT_TRUE(f);
    // 0xC1 is 0x80 for the last fragment, 0x40 for RSV1, which marks a compressed message, and 0x1
    // for text.
    EXPECT_EQ(f->b0, 0xC1);  // compressed back
    EXPECT_LT(f->payload.size(), text.size());
    // Every reply has to be inflated, in order: a later message may refer back to bytes of an
    // earlier one.
    EXPECT_EQ(c.Inflate(*f), text);
  }
  // An uncompressed message is fine too.
  ASSERT_TRUE(c.SendMessage(false, "plain"));
  auto f = c.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(c.Inflate(*f), "plain");
}

TEST(WebSocket, PermessageDeflateOptionsAndRefusals) {
  {
    TestServer s(Echo());
    WsClient c(s.port(), "/", "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n");
    EXPECT_EQ(c.Field("Sec-WebSocket-Extensions"), "permessage-deflate; server_no_context_takeover");
    ASSERT_TRUE(c.SendMessage(true, "again and again", true));
    ASSERT_TRUE(c.SendMessage(true, "again and again", true));
    // The two declarators are evaluated from left to right, so f1 is the first reply.
    auto f1 = c.ReadFrame(), f2 = c.ReadFrame();
    ASSERT_TRUE(f1 && f2);
    // With a window carried over, the second reply could point back at the first and its bytes
    // would differ; equal payloads show that the server really resets it.
    EXPECT_EQ(f1->payload, f2->payload);  // each compressed afresh
  }
  {
    WebSocketOptions o;
    o.Compression = false;
    TestServer s(Echo(o));
    WsClient c(s.port(), "/", "Sec-WebSocket-Extensions: permessage-deflate\r\n");
    ASSERT_EQ(c.status(), 101);
    EXPECT_EQ(c.Field("Sec-WebSocket-Extensions"), "");
    // The client compresses although nothing was agreed, and the server must treat the unexpected
    // RSV1 bit as a protocol error instead of passing the bytes on as text.
    ASSERT_TRUE(c.SendMessage(true, "x", true));  // RSV1 not agreed
    auto f = c.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->closeCode(), 1002);
  }
}

TEST(WebSocket, SubprotocolChoice) {
  WebSocketOptions o;
  // The order here is the server's preference and beats the client's: the client names chat first
  // and still gets v2.echo.
  o.Subprotocols = {"v2.echo", "chat"};
  TestServer s(Echo(o));
  {
    WsClient c(s.port(), "/?subprotocol", "Sec-WebSocket-Protocol: chat, v2.echo\r\n");
    ASSERT_EQ(c.status(), 101);
    EXPECT_EQ(c.Field("Sec-WebSocket-Protocol"), "v2.echo");
    auto f = c.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "subprotocol=v2.echo");
  }
  {
    // No common subprotocol is not a refusal: the handshake succeeds, the response field is left
    // out and Subprotocol() is empty.
    WsClient c(s.port(), "/?subprotocol", "Sec-WebSocket-Protocol: mqtt\r\n");
    ASSERT_EQ(c.status(), 101);
    EXPECT_EQ(c.Field("Sec-WebSocket-Protocol"), "");
    auto f = c.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "subprotocol=");
  }
}

TEST(WebSocket, HandshakeRefusals) {
  WebSocketOptions allowAll;
  // Takes the place of the default check, which compares the Origin with the host the request was
  // sent to.
  allowAll.CheckOrigin = [](const Request&) { return true; };
  TestServer s(Echo());
  TestServer open(Echo(allowAll));
  const int port = s.port();
  struct C {
    const char* name;
    TestServer* server;
    std::string fields;
    // The rows with false bring their own handshake fields, or none, so that one of them can be
    // wrong or absent.
    bool standard;
    int status;
  };
  // The port is part of an origin, and it is known only once the server listens.
  const std::string sameOrigin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::vector<C> cases = {
      {"the same origin", &s, sameOrigin, true, 101},
      {"another origin", &s, "Origin: http://evil.example\r\n", true, 403},
      {"another origin, allowed by CheckOrigin", &open, "Origin: http://evil.example\r\n", true, 101},
      {"not an upgrade", &s, "", false, 400},
      {"version 8", &s,
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\n",
       false, 426},
      {"a bad key", &s, "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: x\r\n",
       false, 400},
  };
  for (const auto& tc : cases) {
    WsClient c(tc.server->port(), "/", tc.fields, tc.standard);
    EXPECT_EQ(c.status(), tc.status) << tc.name << "\n" << c.head();
    if (tc.status == 426) {
      // A 426 has to name the version the server does speak, so that the client can try again with
      // it.
      EXPECT_EQ(c.Field("Sec-WebSocket-Version"), "13");
    }
  }
}

// A thread of the program's own writes while the handler waits in Read
// and answers pings: every frame arrives whole, none cut into another.
// Then the thread closes, and the handler's Read sees the peer's answer.
TEST(WebSocket, AWriterThreadBesideTheReader) {
  // 200 messages of about 50,000 bytes make some 10 MB, far more than the client's small receive
  // buffer holds, so the writer is sure to block while the client sleeps.
  constexpr int kMessages = 200;
  const std::string filler(50000, 'f');
  auto end = std::make_shared<Ending>();
  auto h = MakeHandler([&, end](ResponseWriter& w, Request& r) {
    auto [ws, err] = AcceptWebSocket(w, r);
    if (err) return;
    // The thread borrows the WebSocket that the handler owns, so the handler must join it before
    // returning.
    std::thread writer([&, sock = ws.get()] {
      for (int i = 0; i < kMessages; ++i)
        if (sock->Write(Type::Binary, std::to_string(i) + filler)) return;
      const Error cerr = sock->Close(4001, "done");
      std::lock_guard lk(end->mu);
      end->closeError = ErrorText(cerr);
    });
    Error rerr;
    // Messages are dropped here, but the loop must keep running: Read is where pings are answered
    // and where the peer's reply to the writer's Close arrives.
    while (!(rerr = ws->Read().err)) {
    }
    // Joining before Done puts the write of closeError ahead of the test's read of it.
    writer.join();
    end->closedByPeer = rerr.Is(ErrWebSocketClosed);
    end->peerCode = ws->PeerCloseCode();
    end->Done();
  });
  TestServer s(h);
  WsClient c(s.port(), "/");
  ASSERT_EQ(c.status(), 101);
  // Pings while not reading for a while: the writer fills the socket (a
  // small one) and waits in the middle of a frame, where a pong must not
  // cut in.
  const int small = 64 << 10;
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  constexpr int kPings = 50;
  // The numbered payloads let the loop below check that pongs come back in the order of the pings,
  // with none missing or repeated.
  for (int i = 0; i < kPings; ++i) ASSERT_TRUE(c.SendFrame(kFin | kPing, "p" + std::to_string(i)));
  std::this_thread::sleep_for(200ms);
  int messages = 0, pongs = 0;
  for (;;) {
    auto f = c.ReadFrame();
    ASSERT_TRUE(f) << messages << " messages, " << pongs << " pongs";
    if (f->opcode() == 0x8) {
      // The close frame must be the last thing the server sends, so both counts are final when the
      // loop ends here.
      EXPECT_EQ(f->payload, ClosePayload(4001, "done"));
      break;
    }
    if (f->opcode() == 0xA) {
      EXPECT_EQ(f->payload, "p" + std::to_string(pongs));
      ++pongs;
    } else {
      ASSERT_EQ(f->b0, 0x82);
      ASSERT_EQ(f->payload, std::to_string(messages) + filler);
      ++messages;
    }
  }
  EXPECT_EQ(messages, kMessages);
  EXPECT_EQ(pongs, kPings);  // pongs go before the writer's next message
  // Answered only now: this frame lets the thread's Close return without error and ends the
  // handler's Read with code 4001.
  ASSERT_TRUE(c.SendFrame(kFin | kClose, ClosePayload(4001)));
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_EQ(end->done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(end->closedByPeer);
  EXPECT_EQ(end->peerCode, 4001);
  EXPECT_EQ(end->closeError, "<nil>");
}

// Over HTTP/2 an extended CONNECT (RFC 8441) opens the WebSocket on its
// stream: text and a message larger than the stream's first window echo,
// a ping is answered, the close handshake ends the stream; the tunnel's
// bytes pass a Compress around the handler untouched. A GET over HTTP/2,
// or a CONNECT for another protocol, is refused.
TEST(WebSocket, OverHttp2ExtendedConnect) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  auto closed = std::make_shared<std::promise<std::string>>();
  auto h = MakeHandler([closed](ResponseWriter& w, Request& r) {
    auto [ws, err] = AcceptWebSocket(w, r);
    // The refused requests at the end of the test leave here, so the promise is set only once, by
    // the one tunnel that opens.
    if (err) return;
    for (;;) {
      auto [m, e] = ws->Read();
      if (e) {
        closed->set_value(std::to_string(ws->PeerCloseCode()) + " " + ws->PeerCloseReason());
        return;
      }
      if (ws->Write(m.Type, m.Data)) return;
    }
  });
  ServerOptions o;
  o.EnableConnectProtocol = true;
  testing::HttpsTestServer s(Compress(h), o, certs);
  testing::H2Client c(s.port());
  ASSERT_TRUE(c.ok());
  // Makes a new deadline at each call, so every step has its own ten seconds.
  const auto soon = [] { return std::chrono::steady_clock::now() + 10s; };
  // A client may send :protocol only after the server's SETTINGS have allowed extended CONNECT, so
  // the first request has to wait for them.
  ASSERT_TRUE(c.Pump([&] { return c.HaveServerSettings(); }, soon()));
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // No sec-websocket-key is sent, as HTTP/2 has no use for it. accept-encoding gives Compress a
  // reason to act, and the unknown extension must get no answer.
  const Fields connect = {{":method", "CONNECT"},       {":protocol", "websocket"}, {":scheme", "https"},
                          {":authority", "127.0.0.1"},   {":path", "/ws"},           {"sec-websocket-version", "13"},
                          {"accept-encoding", "gzip, br"}, {"sec-websocket-extensions", "x-unknown"}};
  const int32_t id = c.Submit(connect, true);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(c.Pump([&] { return c.At(id).status != 0 || c.At(id).closed; }, soon()));
  // Over HTTP/2 success is 200; the status 101 does not exist there.
  ASSERT_EQ(c.At(id).status, 200);
  for (const auto& [n, v] : c.At(id).headers) {
    EXPECT_NE(n, "sec-websocket-accept");
    EXPECT_NE(n, "content-encoding");
    EXPECT_NE(n, "sec-websocket-extensions");
  }

  std::string expected;
  // The stream's body only grows, so expected collects all replies so far and the whole is
  // compared: 7 bytes after "hello", then 100,010 more after the big message. Waiting also ends
  // when the stream closes, so a failure shows without running to the deadline.
  const auto echoes = [&](const std::string& frame, const std::string& back) {
    expected += back;
    c.Send(id, frame);
    return c.Pump([&] { return c.At(id).body.size() >= expected.size() || c.At(id).closed; }, soon()) &&
           c.At(id).body == expected;
  };
  using internal::testing::ClientFrame;
  EXPECT_TRUE(echoes(ClientFrame(0x81, "hello"), std::string("\x81\x05hello")));
  const std::string big(100000, 'b');
  // 100000 is 0x186A0 and over 65535, so the header is 0x82, 0x7F and eight length bytes. The
  // explicit size 10 keeps the zero bytes, at which a plain C string would end.
  EXPECT_TRUE(echoes(ClientFrame(0x82, big), std::string("\x82\x7f\0\0\0\0\0\x01\x86\xa0", 10) + big));
  EXPECT_TRUE(echoes(ClientFrame(0x89, "p"), std::string("\x8a\x01p")));
  // 0x0FA1 is 4001; the answer repeats the code but not the reason, so its length is 2. The
  // literal is split because the d of "done" would otherwise be read as part of the hex escape.
  EXPECT_TRUE(echoes(ClientFrame(0x88, "\x0f\xa1" "done"), std::string("\x88\x02\x0f\xa1")));
  ASSERT_TRUE(c.Pump([&] { return c.At(id).closed; }, soon()));
  auto end = closed->get_future();
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(end.get(), "4001 done");

  struct Refused {
    const char* name;
    Fields fields;
    int status;
  };
  const Refused refused[] = {
      {"GET", {{":method", "GET"}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", "/ws"}}, 405},
      {"another protocol",
       {{":method", "CONNECT"}, {":protocol", "chat"}, {":scheme", "https"}, {":authority", "127.0.0.1"},
        {":path", "/ws"}, {"sec-websocket-version", "13"}},
       400},
      {"another version",
       {{":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "https"}, {":authority", "127.0.0.1"},
        {":path", "/ws"}, {"sec-websocket-version", "8"}},
       400},
  };
  // These run on the same connection after the tunnel has closed, so they also show that its end
  // left the connection usable.
  for (const Refused& k : refused) {
    SCOPED_TRACE(k.name);
    const int32_t r = c.Submit(k.fields, false);
    ASSERT_GT(r, 0);
    ASSERT_TRUE(c.Pump([&] { return c.At(r).closed; }, soon()));
    EXPECT_EQ(c.At(r).status, k.status);
  }
}

// An independent client (Debian's python3-websockets) echoes text and
// binary through the server, with permessage-deflate and without, pings
// and closes with a code of its own.
TEST(WebSocket, InteropWithPythonWebsockets) {
  if (testing::Shell("/usr/bin/python3 -c 'import websockets' 2>/dev/null && echo yes") != "yes\n")
    GTEST_SKIP() << "python3-websockets is not installed";
  auto end = std::make_shared<Ending>();
  TestServer s(Echo({}, end));
  const std::string script = R"(
import asyncio, sys, websockets
async def main(url, compression):
    async with websockets.connect(url, compression=compression, max_size=None) as ws:
        await ws.send("h\u00e9llo " * 100)
        assert await ws.recv() == "h\u00e9llo " * 100
        data = bytes(i * 131 % 256 for i in range(1 << 20))
        await ws.send(data)
        assert await ws.recv() == data
        await ws.send(["frag", "mented"])
        assert await ws.recv() == "fragmented"
        await asyncio.wait_for(await ws.ping(b"x"), 10)
        await ws.close(code=4002, reason="bye")
        print(ws.response_headers.get("Sec-WebSocket-Extensions"), ws.close_code, end=" ")
asyncio.run(main(sys.argv[1], None if sys.argv[2] == "none" else "deflate"))
)";
  const std::string url = "ws://127.0.0.1:" + std::to_string(s.port()) + "/";
  const std::string run = "timeout 60 /usr/bin/python3 -c '" + script + "' " + url;
  // The script prints only after all its asserts have passed, so this one line vouches for every
  // step; "None" below is Python's value for the absent response field.
  EXPECT_EQ(testing::Shell(run + " deflate"), "permessage-deflate 4002 ");
  EXPECT_EQ(testing::Shell(run + " none"), "None 4002 ");
  ASSERT_EQ(end->done.get_future().wait_for(10s), std::future_status::ready);
  // Both runs share the Ending and done is set by the first, so the handler of the second may
  // still be storing its results.
  std::lock_guard lk(end->mu);
  EXPECT_EQ(end->peerCode, 4002);
}

// Another independent client, Node's ws (Debian's node-ws), the same way:
// text, 1 MiB of binary, a ping and a close of its own, with and without
// permessage-deflate.
TEST(WebSocket, InteropWithNodeWs) {
  const std::string node = "NODE_PATH=/usr/share/nodejs timeout 60 node";
  if (testing::Shell(node + " -e 'require(\"ws\")' 2>/dev/null && echo yes") != "yes\n")
    GTEST_SKIP() << "node with the ws package (Debian node-ws) is not installed";
  auto end = std::make_shared<Ending>();
  TestServer s(Echo({}, end));
  // With -e there is no script path in argv, so slice(1) starts at the URL. As in the Python test,
  // the text must stay free of single quotes.
  const std::string script = R"(
const WebSocket = require("ws");
const [url, mode] = process.argv.slice(1);
const ws = new WebSocket(url, { perMessageDeflate: mode === "deflate", maxPayload: 0 });
const fail = (what) => { console.log("failed:", what); process.exit(1); };
const next = () => new Promise((done) => ws.once("message", (data, binary) => done([data, binary])));
ws.on("open", async () => {
  const text = "h\u00e9llo ".repeat(100);
  ws.send(text);
  let [data, binary] = await next();
  if (binary || data.toString() !== text) fail("text");
  const bytes = Buffer.alloc(1 << 20);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131) % 256;
  ws.send(bytes);
  [data, binary] = await next();
  if (!binary || !bytes.equals(data)) fail("binary");
  ws.ping("x");
  await new Promise((done) => ws.once("pong", done));
  ws.close(4003, "bye");
});
ws.on("close", (code) => {
  process.stdout.write((ws.extensions.split(";")[0] || "none") + " " + code + " ");
  process.exit(0);
});
ws.on("error", (e) => fail(e.message));
)";
  const std::string url = "ws://127.0.0.1:" + std::to_string(s.port()) + "/";
  const std::string run = node + " -e '" + script + "' " + url;
  // ws.extensions is cut at the first ";", so parameters don't matter, and an empty value prints
  // as "none". A failed step prints "failed:" instead and matches neither line.
  EXPECT_EQ(testing::Shell(run + " deflate"), "permessage-deflate 4003 ");
  EXPECT_EQ(testing::Shell(run + " none"), "none 4003 ");
  ASSERT_EQ(end->done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lk(end->mu);
  EXPECT_EQ(end->peerCode, 4003);
}

}  // namespace
}  // namespace velport::http
