// The HTTP/1 server codec in memory: byte scripts fed whole, split at
// every byte and one byte at a time, with the events and the bytes out
// they give (support/h1_script.h drives the codec as a connection does).
#include "velport/http/internal/h1/server_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/h1_script.h"
#include "velport/http/internal/h1/response_encoder.h"

namespace velport::http::internal {
namespace {

using testing::H1Script;
using testing::kScriptDate;

// The script's answer to a request with `text` as its method and target.
std::string Ok(std::string_view text, std::string_view connection = {}) {
  // Cases compare output byte for byte, so the field order here must match the codec's: Date,
  // Content-Length, Content-Type, then Connection. The length counts the text itself, e.g. 6 for
  // "GET /a".
  std::string s = "HTTP/1.1 200 OK\r\nDate: " + std::string(kScriptDate) + "\r\nContent-Length: " +
                  std::to_string(text.size()) + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  // With no value given the line is left out altogether, as for an HTTP/1.1 connection that simply
  // stays open; an empty Connection field would not match.
  if (!connection.empty()) s += "Connection: " + std::string(connection) + "\r\n";
  return s + "\r\n" + std::string(text);
}

// One conversation: the bytes that come in, the event log they must give, one line per event, and
// the exact bytes that go out.
struct Script {
  const char* name;
  std::string in;
  // A body has a single line here however its bytes arrived, so "body hello world" must hold for
  // two chunks and for input fed a byte at a time.
  std::string events;
  std::string out;
};

// Each way of feeding gets a new H1Script, so no parser state passes from one to the next. The
// expected events and output are the same for all of them: where the input is cut must never show.
void Check(const Script& c, ServerCodec::Limits limits = {}) {
  SCOPED_TRACE(c.name);
  {
    H1Script whole(limits);
    whole.Feed(c.in);
    EXPECT_EQ(whole.Events(), c.events);
    EXPECT_EQ(whole.Output(), c.out);
  }
  // Both ends are included, so an empty first piece and an empty second one are tried too: a
  // 28-byte request is fed in 29 ways.
  for (size_t k = 0; k <= c.in.size(); ++k) {
    SCOPED_TRACE("split at " + std::to_string(k));
    H1Script split(limits);
    split.Feed(std::string_view(c.in).substr(0, k));
    // Nothing is answered ahead of its request: what went out so far is
    // a prefix of the whole answer.
    EXPECT_EQ(c.out.compare(0, split.Output().size(), split.Output()), 0);
    split.Feed(std::string_view(c.in).substr(k));
    // These stop at the first bad split, which would otherwise be reported again for most of the
    // later ones. They return from Check alone; the caller's loop goes on to its next case.
    ASSERT_EQ(split.Events(), c.events);
    ASSERT_EQ(split.Output(), c.out);
  }
  H1Script bytes(limits);
  // The view points at the loop's own copy of the character, so Feed has to be finished with it,
  // or have copied it, by the time it returns.
  for (char ch : c.in) bytes.Feed(std::string_view(&ch, 1));
  EXPECT_EQ(bytes.Events(), c.events);
  EXPECT_EQ(bytes.Output(), c.out);
}

TEST(H1Codec, Requests) {
  // An "error" or "close" is the last event of its script, and input behind it gives neither event
  // nor output. An error in the body comes after the head event, yet the error reply is then the
  // whole output: no 200 has gone out before the body was read. The length 9223372036854775808 is
  // 2^63, one more than int64_t can hold.
  const Script cases[] = {
      {"a simple GET", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "head GET /a HTTP/1.1\nend\n", Ok("GET /a")},
      {"a pipelined pair, answered in order",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
       "head GET /a HTTP/1.1\nend\nhead GET /b HTTP/1.1\nend\n", Ok("GET /a") + Ok("GET /b")},
      {"a Content-Length body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world",
       "head POST /p HTTP/1.1\nbody hello world\nend\n", Ok("POST /p")},
      {"a chunked body with extensions and trailers",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"
       "GET /after HTTP/1.1\r\nHost: h\r\n\r\n",
       "head POST /c HTTP/1.1\nbody hello world\nend\nhead GET /after HTTP/1.1\nend\n",
       Ok("POST /c") + Ok("GET /after")},
      {"empty lines before a request", "\r\n\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", "head GET /a HTTP/1.1\nend\n",
       Ok("GET /a")},
      {"HTTP/1.0 closes after its response", "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
       "head GET /a HTTP/1.0\nend\nclose\n", Ok("GET /a")},
      {"HTTP/1.0 with keep-alive",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
       "head GET /a HTTP/1.0\nend\nhead GET /b HTTP/1.0\nend\nclose\n", Ok("GET /a", "keep-alive") + Ok("GET /b")},
      {"HTTP/1.1 asking for the close", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET /b",
       "head GET /a HTTP/1.1\nend\nclose\n", Ok("GET /a", "close")},
      {"HEAD gets a head only", "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n", "head HEAD /h HTTP/1.1\nend\n",
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kScriptDate) + "\r\n\r\n"},
      {"100-continue goes out before the body is read",
       "PUT /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       "head PUT /u HTTP/1.1\nbody ok\nend\n", std::string(kContinueHead) + Ok("PUT /u")},
      {"a bad version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "error 505\n", ErrorReply(505)},
      {"garbage for a version", "GET / HTTQ/1.1\r\nHost: h\r\n\r\n", "error 400\n", ErrorReply(400)},
      {"a folded line", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n 2\r\n\r\n", "error 400\n", ErrorReply(400)},
      {"a folded line of blanks", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n \r\n\r\n", "error 400\n", ErrorReply(400)},
      {"a value on the line after its name", "GET / HTTP/1.1\r\nX-A:\r\n\t1\r\nHost: h\r\n\r\n", "error 400\n",
       ErrorReply(400)},
      {"an empty value folded onto blanks", "GET / HTTP/1.1\r\nX-A:\r\n \r\nHost: h\r\n\r\n", "error 400\n",
       ErrorReply(400)},
      {"empty values are no folds", "GET /e HTTP/1.1\r\nX-A:\r\nX-B: \r\nHost: h\r\nX-C:\r\n\r\n",
       "head GET /e HTTP/1.1\nend\n", Ok("GET /e")},
      {"conflicting lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "error 400\n", ErrorReply(400)},
      {"a length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "error 400\n", ErrorReply(400)},
      {"an unknown transfer coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "error 400\n",
       ErrorReply(400)},
      {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", "error 400\n", ErrorReply(400)},
      {"too many empty lines", "\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n", "error 400\n", ErrorReply(400)},
      {"a bad chunk size",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       "head POST /c HTTP/1.1\nerror 400\n", ErrorReply(400)},
      // Where the parser's own reading is wider or narrower than the server's.
      {"any token is a method", "BREW /pot HTTP/1.1\r\nHost: h\r\n\r\nPLAY /x HTTP/1.1\r\nHost: h\r\n\r\n",
       "head BREW /pot HTTP/1.1\nend\nhead PLAY /x HTTP/1.1\nend\n", Ok("BREW /pot") + Ok("PLAY /x")},
      {"a method that is no token", "GE(T / HTTP/1.1\r\nHost: h\r\n\r\n", "error 400\n", ErrorReply(400)},
      {"two spaces before the version", "GET /  HTTP/1.1\r\nHost: h\r\n\r\n", "error 400\n", ErrorReply(400)},
      {"another protocol's version", "GET / RTSP/1.0\r\nHost: h\r\n\r\n", "error 400\n", ErrorReply(400)},
      {"a head ended by a bare LF", "GET / HTTP/1.1\r\nHost: h\r\n\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n", "error 400\n",
       ErrorReply(400)},
      {"a CONNECT's body is framed like any other",
       "CONNECT h:443 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhiGET /after HTTP/1.1\r\nHost: h\r\n\r\n",
       "head CONNECT h:443 HTTP/1.1\nbody hi\nend\nhead GET /after HTTP/1.1\nend\n",
       Ok("CONNECT h:443") + Ok("GET /after")},
      {"so is an Upgrade request's",
       "POST /u HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nUpgrade: x\r\nContent-Length: 2\r\n\r\nhi"
       "GET /after HTTP/1.1\r\nHost: h\r\n\r\n",
       "head POST /u HTTP/1.1\nbody hi\nend\nhead GET /after HTTP/1.1\nend\n", Ok("POST /u") + Ok("GET /after")},
      {"a length past what a Request holds", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "error 400\n", ErrorReply(400)},
      {"an error ends the script: nothing after it is read",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/9.9\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
       "head GET /a HTTP/1.1\nend\nerror 505\n", Ok("GET /a") + ErrorReply(505)},
  };
  for (const Script& c : cases) Check(c);
}

TEST(H1Codec, Limits) {
  ServerCodec::Limits small;
  // The count takes in the request line and the blank line that ends the head: 16 for "GET /
  // HTTP/1.1" with its CRLF, 9 for Host, 3 for "X: ", 32 for the value and 4 for the last two
  // CRLFs make 64.
  small.maxHeaderBytes = 64;
  // A declared length of 5 is refused on the head's word alone. Chunks of 3 and 3 are refused when
  // their sum, 6, passes 4, and the log shows no body line for the first, though it fits.
  small.maxBodyBytes = 4;
  // At 80 bytes this is past the limit by itself, wherever it is put: in a head it gives 431, in a
  // chunk extension or a trailer 400.
  const std::string big(80, 'a');
  // 32 bytes of the 64 are the fields around it.
  const std::string atLimit = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(32, 'a') + "\r\n\r\n";
  const std::string pastLimit = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(33, 'a') + "\r\n\r\n";
  // The two heads sent together are 128 bytes, and each is measured alone. The chunked cases' own
  // head is 56 bytes, so it passes and what follows it is what meets the limit.
  const Script cases[] = {
      {"a head of exactly MaxHeaderBytes, another behind it", atLimit + atLimit,
       "head GET / HTTP/1.1\nend\nhead GET / HTTP/1.1\nend\n", Ok("GET /") + Ok("GET /")},
      {"one byte more", pastLimit, "error 431\n", ErrorReply(431)},
      {"at the limit, the empty lines before it not counted", "\r\n\r\n" + atLimit, "head GET / HTTP/1.1\nend\n",
       Ok("GET /")},
      {"a head past MaxHeaderBytes", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", "error 431\n",
       ErrorReply(431)},
      {"a declared body past MaxBodyBytes", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       "head POST / HTTP/1.1\nerror 413\n", ErrorReply(413)},
      {"a chunked body past MaxBodyBytes",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
       "head POST / HTTP/1.1\nerror 413\n", ErrorReply(413)},
      {"a body at MaxBodyBytes", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd",
       "head POST / HTTP/1.1\nbody abcd\nend\n", Ok("POST /")},
      // A chunked body's framing is dropped as it comes: MaxHeaderBytes
      // bounds each run of it, as it bounds a head.
      {"framing within the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=v\r\na\r\n0\r\nT: v\r\n\r\n",
       "head POST / HTTP/1.1\nbody a\nend\n", Ok("POST /")},
      {"chunk extensions past the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" + big + "\r\na\r\n0\r\n\r\n",
       "head POST / HTTP/1.1\nerror 400\n", ErrorReply(400)},
      {"trailers past the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: " + big + "\r\n\r\n",
       "head POST / HTTP/1.1\nerror 400\n", ErrorReply(400)},
  };
  // Check's byte-by-byte run matters here: a head that grows slowly past the limit must give the
  // same 431 as one that arrives whole.
  for (const Script& c : cases) Check(c, small);
}

// A connection may start with bytes an earlier stage read (a PROXY header,
// a sniffed preface): they are parsed first, and the rest comes after.
TEST(H1Codec, BytesReadBeforeTheConnectionAreParsedFirst) {
  // One whole request and the first 9 bytes of the next, cut inside the word HTTP.
  const std::string leftover = "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HT";
  H1Script s;
  s.Feed(leftover);
  EXPECT_EQ(s.Events(), "head GET /a HTTP/1.1\nend\n");
  EXPECT_EQ(s.Output(), Ok("GET /a"));
  EXPECT_EQ(s.Pending(), 9u);
  // Only joined to the 9 bytes kept does this make a request line; had they been dropped, "TP/1.1"
  // would begin the next request and be refused. Events() holds the log since the start, so the
  // first request is in it again.
  s.Feed("TP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(s.Events(), "head GET /a HTTP/1.1\nend\nhead GET /b HTTP/1.1\nend\n");
}

// A request that is still arriving is not answered, and the request after
// it not read, however much of it is there.
TEST(H1Codec, OneRequestAtATime) {
  // The codec is driven by hand here, so that each step's own counts can be checked: `used` for
  // input taken, `body` for bytes written to the caller's buffer.
  ServerCodec codec({});
  Request req;
  codec.Begin();
  // The declared length is 3 but only "ab" was meant as body, so the G of the next GET is taken as
  // its third byte. The codec goes by the length, not by what the bytes look like.
  const std::string in = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabGET /next HTTP/1.1\r\n\r\n";
  ServerCodec::Step s = codec.ParseHead(in, req, "peer");
  ASSERT_EQ(s.event, ServerCodec::Event::Head);
  std::string_view rest = std::string_view(in).substr(s.used);
  // Larger than the body and smaller than the 24 bytes on hand: a read that went by the buffer's
  // room would return 16 bytes, so only the length can stop it at 3.
  char tmp[16];
  s = codec.ReadBody(rest, tmp, sizeof tmp);
  ASSERT_EQ(s.event, ServerCodec::Event::Body);
  // The body's length ends it: the next request's bytes stay unread.
  EXPECT_EQ(std::string_view(tmp, s.body), "abG");
  rest.remove_prefix(s.used);
  EXPECT_TRUE(codec.BodyDone());
  // The end is an event of its own. The call that delivered the last bytes said Body, and
  // BodyDone() was already true before this one.
  EXPECT_EQ(codec.ReadBody(rest, tmp, sizeof tmp).event, ServerCodec::Event::BodyEnd);
  // `rest` moves only by what `used` said, so this also shows that the read took exactly 3 bytes
  // of input.
  EXPECT_EQ(rest, "ET /next HTTP/1.1\r\n\r\n");
}

TEST(H1Codec, DrainsAnUnreadBodyWithinItsLimit) {
  struct Case {
    const char* name;
    std::string in;
    // What one call of Drain gives. With "ab" on hand, a length of 3 is one byte short and worth
    // waiting for (NeedMore), while 999999999 is given up at once. The client waiting for 100
    // Continue is given up although its 3 bytes would be short enough.
    ServerCodec::Event event;
  } cases[] = {
      {"a short body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", ServerCodec::Event::BodyEnd},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       ServerCodec::Event::BodyEnd},
      {"not all here yet", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nab", ServerCodec::Event::NeedMore},
      {"too long to drain", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 999999999\r\n\r\nab",
       ServerCodec::Event::GiveUp},
      {"its client waits for 100 Continue",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", ServerCodec::Event::GiveUp},
      {"bad framing", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nx\r\n",
       ServerCodec::Event::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerCodec codec({});
    Request req;
    codec.Begin();
    // Every case must get past its head, the one with bad framing too: its "x" is no chunk size,
    // but that is found only when the body is read.
    const ServerCodec::Step head = codec.ParseHead(c.in, req, "peer");
    ASSERT_EQ(head.event, ServerCodec::Event::Head);
    EXPECT_EQ(codec.Drain(std::string_view(c.in).substr(head.used)).event, c.event);
  }
}

// The head's framing and Connection field, for what the handler wrote.
TEST(H1Codec, EncodesTheResponseHead) {
  const std::string d(kScriptDate);
  struct Case {
    const char* name;
    // `complete` says the body given is all of it, so its length can be sent. Otherwise the end
    // must be marked some other way: by chunks on 1.1, by closing on 1.0.
    bool http11, isHead, complete;
    int status;
    std::string body;
    const char* connection;  // the handler's Connection field, or null
    Framing framing;
    // The status line says HTTP/1.1 even in answer to a 1.0 request. The Content-Type is in the
    // heads whose body has bytes, "hi", and in none whose body is empty.
    std::string want;
  } cases[] = {
      {"complete: a length", true, false, true, 200, "hi", nullptr, Framing::Length,
       "HTTP/1.1 200 OK\r\nDate: " + d + "\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
      {"streaming on 1.1: chunked", true, false, false, 200, "hi", nullptr, Framing::Chunked,
       "HTTP/1.1 200 OK\r\nDate: " + d +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"streaming on 1.0: until the close", false, false, false, 200, "hi", nullptr, Framing::UntilClose,
       "HTTP/1.1 200 OK\r\nDate: " + d + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
      {"1.0 kept open says so", false, false, true, 200, "", nullptr, Framing::Length,
       "HTTP/1.1 200 OK\r\nDate: " + d + "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"HEAD: no framing", true, true, true, 200, "", nullptr, Framing::None,
       "HTTP/1.1 200 OK\r\nDate: " + d + "\r\n\r\n"},
      {"204: no body", true, false, true, 204, "", nullptr, Framing::None,
       "HTTP/1.1 204 No Content\r\nDate: " + d + "\r\n\r\n"},
      {"the handler's close is kept, not doubled", true, false, true, 200, "", "close", Framing::Length,
       "HTTP/1.1 200 OK\r\nDate: " + d + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerCodec codec({});
    Header h;
    if (c.connection) h.Set("Connection", c.connection);
    // Complete comes first, since EncodeHead writes from its result. The streaming cases pass a
    // size of 2 as well, and still get no Content-Length, because `complete` is false.
    const Completion cmp = Complete(c.status, h, c.body, static_cast<int64_t>(c.body.size()), c.complete, c.isHead);
    // This goes both ways: http11 and requestClose are set for EncodeHead to read, and the framing
    // it chose is read back below.
    ExchangeFacts f;
    f.http11 = c.http11;
    // With no close asked for by the client, a "Connection: close" can only come from the
    // handler's field, and a complete 1.0 answer is kept open.
    f.requestClose = false;
    std::string out;
    codec.EncodeHead(out, cmp, h, kScriptDate, c.isHead, f);
    // The bytes alone do not settle this: a head with neither length nor chunking may mean no body
    // (None) or one that lasts until the close (UntilClose).
    EXPECT_EQ(f.framing, c.framing);
    EXPECT_EQ(out, c.want);
  }
}

TEST(H1Codec, EncodesInterimHeadsAndChunks) {
  Header h;
  h.Set("Link", "</s.css>; rel=preload");
  std::string out;
  // An interim head carries just the fields given, with no Date and no length, and ends at its
  // blank line; the final response is still to come.
  SerializeInterim(out, 103, h);
  EXPECT_EQ(out, "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n");
  out.clear();
  // The size goes out in lowercase hex with its CRLF, 0x1a2b being 6699. It is not checked against
  // the data: the three dots only show where the data would go.
  AppendChunkSize(out, 0x1a2b);
  out.append("...");
  out.append(kChunkEnd);
  out.append(kLastChunk);
  EXPECT_EQ(out, "1a2b\r\n...\r\n0\r\n\r\n");
}

}  // namespace
}  // namespace velport::http::internal
