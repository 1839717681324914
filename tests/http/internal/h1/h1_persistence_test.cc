/*
 * Checks, table by table, how it is decided whether an HTTP/1 connection outlives an exchange. The
 * words of a Connection value become ConnectionTokens; those, with the version and the framing,
 * say whether the request asks for the close; and ExchangeFacts give both what to do with the
 * connection and which Connection header to send. The tables fill each stage's input by hand, so a
 * failure points at one stage alone.
 */
#include "velport/http/internal/h1/persistence.h"

#include <gtest/gtest.h>

#include <string>

namespace velport::http::internal {
namespace {

using After = Persistence::After;

// Items are matched whole, in any case, with spaces and tabs around them dropped: " upgrade
// ,\tCLOSE " sets close, while "closed" and "keep-alive2" set nothing. Empty items are passed
// over. Both flags can come out set; which one wins is up to RequestCloses.
TEST(H1Persistence, ReadsConnectionTokens) {
  struct Case {
    const char* value;
    bool close, keepAlive;
  } cases[] = {
      {"close", true, false},
      {"Keep-Alive", false, true},
      {" upgrade ,\tCLOSE ", true, false},
      {"keep-alive, close", true, true},
      {"closed", false, false},
      {"keep-alive2", false, false},
      {",,", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Fresh for each value: a scan adds to what is already set, so a shared one would carry flags
    // into the next case.
    ConnectionTokens t;
    ScanConnectionTokens(c.value, t);
    EXPECT_EQ(t.close, c.close);
    EXPECT_EQ(t.keepAlive, c.keepAlive);
  }
  // Tokens of several fields add up.
  ConnectionTokens t;
  ScanConnectionTokens("keep-alive", t);
  // Finds nothing it knows, and must not reset the flag set by the scan before.
  ScanConnectionTokens("x", t);
  EXPECT_TRUE(t.keepAlive);
}

TEST(H1Persistence, WhetherARequestAsksForTheClose) {
  struct Case {
    const char* name;
    bool http11;
    // Filled by position, close first: {false, true} is keep-alive alone.
    ConnectionTokens tokens;
    bool chunked;
    bool closes;
  } cases[] = {
      {"1.1", true, {}, false, false},
      {"1.1 close", true, {true, false}, false, true},
      {"1.1 close and keep-alive", true, {true, true}, false, true},
      {"1.1 chunked", true, {}, true, false},
      {"1.0", false, {}, false, true},
      {"1.0 keep-alive", false, {false, true}, false, false},
      {"1.0 close and keep-alive", false, {true, true}, false, false},
      {"1.0 keep-alive chunked", false, {false, true}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestCloses(c.http11, c.tokens, c.chunked), c.closes);
  }
}

// A finished, clean HTTP/1.1 exchange, which stays open; each case changes
// what it names.
ExchangeFacts Clean() {
  ExchangeFacts f;
  f.http11 = true;
  // Needed in the base: with bodyEnded false, an otherwise clean exchange lingers instead of
  // staying open.
  f.bodyEnded = true;
  f.framing = Framing::Length;
  return f;
}

TEST(H1Persistence, DecidesAfterTheExchangeAndTheHeadSaysSo) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture; they work on the facts
    // passed in.
    void (*change)(ExchangeFacts&);
    After after;
    ConnectionHeader header;
  } cases[] = {
      {"clean 1.1", [](ExchangeFacts&) {}, After::KeepAlive, ConnectionHeader::None},
      {"clean 1.0 keep-alive", [](ExchangeFacts& f) { f.http11 = false; }, After::KeepAlive,
       ConnectionHeader::KeepAlive},
      {"1.0 whose handler set a Connection field",
       [](ExchangeFacts& f) {
         f.http11 = false;
         // Tells that the field is there, not what it says; with no token set the connection stays
         // open, and no second Connection field is added.
         f.responseConnection = true;
       },
       After::KeepAlive, ConnectionHeader::None},
      {"the request asked for the close", [](ExchangeFacts& f) { f.requestClose = true; }, After::Close,
       ConnectionHeader::Close},
      {"1.0 asked for the close (the default)",
       [](ExchangeFacts& f) {
         f.http11 = false;
         f.requestClose = true;
       },
       After::Close, ConnectionHeader::None},
      {"the handler said close",
       [](ExchangeFacts& f) {
         f.responseConnection = true;
         // The handler's token closes the connection just as the client's would, but its own field
         // already announces it, hence None.
         f.responseTokens.close = true;
       },
       After::Close, ConnectionHeader::None},
      {"the handler said keep-alive only",
       [](ExchangeFacts& f) {
         f.responseConnection = true;
         f.responseTokens.keepAlive = true;
       },
       After::KeepAlive, ConnectionHeader::None},
      {"chunked 1.1", [](ExchangeFacts& f) { f.framing = Framing::Chunked; }, After::KeepAlive,
       ConnectionHeader::None},
      {"no body", [](ExchangeFacts& f) { f.framing = Framing::None; }, After::KeepAlive, ConnectionHeader::None},
      {"1.0 body to the close",
       [](ExchangeFacts& f) {
         f.http11 = false;
         // Only the close marks the end of such a body, so the connection can't be kept.
         f.framing = Framing::UntilClose;
       },
       After::Close, ConnectionHeader::None},
      {"the server stops", [](ExchangeFacts& f) { f.shuttingDown = true; }, After::Close, ConnectionHeader::Close},
      {"the server answered for the handler", [](ExchangeFacts& f) { f.serverReply = true; }, After::Close,
       ConnectionHeader::Close},
      {"the body is given up, with more buffered",
       [](ExchangeFacts& f) {
         f.bodyGivenUp = true;
         f.bodyEnded = false;
         f.unreadInput = true;
       },
       After::Linger, ConnectionHeader::Close},
      {"the body is given up, nothing buffered",
       [](ExchangeFacts& f) {
         f.bodyGivenUp = true;
         f.bodyEnded = false;
       },
       After::Linger, ConnectionHeader::Close},
      {"a short body", [](ExchangeFacts& f) { f.shortBody = true; }, After::Close, ConnectionHeader::Close},
      // Not announced: the head is out by the time these are known.
      {"the write broke", [](ExchangeFacts& f) { f.writeBroken = true; }, After::Close, ConnectionHeader::None},
      {"the stream is unreadable", [](ExchangeFacts& f) { f.readBroken = true; }, After::Linger,
       ConnectionHeader::None},
      {"the body not read, not given up",
       [](ExchangeFacts& f) { f.bodyEnded = false; }, After::Linger, ConnectionHeader::None},
      {"pipelined bytes after a close",
       [](ExchangeFacts& f) {
         f.requestClose = true;
         // The same unread bytes change nothing on a connection that stays open, where they belong
         // to the next request; together with a close they turn Close into Linger.
         f.unreadInput = true;
       },
       After::Linger, ConnectionHeader::Close},
      {"pipelined bytes, kept open", [](ExchangeFacts& f) { f.unreadInput = true; }, After::KeepAlive,
       ConnectionHeader::None},
      {"refused (whatever else)",
       [](ExchangeFacts& f) {
         f.refused = true;
         // Shows that a refusal outranks the version: other 1.0 closes in this table send no
         // header, this one does.
         f.http11 = false;
       },
       After::Linger, ConnectionHeader::Close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeFacts f = Clean();
    c.change(f);
    const Persistence p = DecidePersistence(f);
    EXPECT_EQ(p.after, c.after);
    EXPECT_EQ(p.header, c.header);
  }
}

// On an idle connection only a shutdown with no request waiting closes at once.
TEST(H1Persistence, BetweenRequests) {
  struct Case {
    bool shuttingDown, requestWaiting;
    After after;
  } cases[] = {
      {false, false, After::KeepAlive},
      {false, true, After::KeepAlive},
      {true, true, After::KeepAlive},  // served, and its response closes
      {true, false, After::Close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.shuttingDown) + std::to_string(c.requestWaiting));
    // Not Clean(): no exchange has just ended here, and idle has to settle the outcome without the
    // facts of one.
    ExchangeFacts f;
    f.idle = true;
    f.shuttingDown = c.shuttingDown;
    f.requestWaiting = c.requestWaiting;
    EXPECT_EQ(DecidePersistence(f).after, c.after);
  }
}

}  // namespace
}  // namespace velport::http::internal
