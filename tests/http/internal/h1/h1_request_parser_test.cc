#include "velport/http/internal/h1/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velport::http::internal {
namespace {

// What the parser notes from the fields as they go by, the header given
// whole and split at every byte (the fields then arrive over several
// feeds, and a split line is offered again whole).
TEST(RequestParserTest, NotesHostAndExpectAsTheFieldsGoBy) {
  struct Case {
    const char* name;
    std::string head;
    bool ok;  // FinishRequestHeader accepts it
    std::string host;
    bool expectContinue;
  } cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", true, "example.com:8080", false},
      {"name in any case", "GET / HTTP/1.1\r\nhOsT: a\r\nEXPECT: 100-Continue\r\n\r\n", true, "a", true},
      {"first Expect decides", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nExpect: x\r\n\r\n", true, "a",
       true},
      {"first Expect decides (no)", "GET / HTTP/1.1\r\nHost: a\r\nExpect: x\r\nExpect: 100-continue\r\n\r\n", true,
       "a", false},
      {"another expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continued\r\n\r\n", true, "a", false},
      {"no Host in 1.0", "GET / HTTP/1.0\r\n\r\n", true, "", false},
      {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", false, "", false},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false, "a", false},
      {"absolute form names the host", "GET http://b.example/x HTTP/1.1\r\nHost: a\r\n\r\n", true, "b.example",
       false},
  };
  for (const Case& c : cases) {
    for (size_t split = 0; split <= c.head.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
      RequestParser p;
      p.Reset();
      Request r;
      r.Host = "left from the last request";
      p.req = &r;
      std::string buffered;
      bool ok = true;
      const std::string_view head = c.head;
      for (std::string_view part : {head.substr(0, split), head.substr(split)}) {
        if (p.HeaderDone()) break;
        buffered.append(part);
        size_t n = 0;
        const llhttp_errno_t err = p.FeedHead(buffered, buffered.size(), n);
        if (err != HPE_OK && err != HPE_PAUSED) {
          ADD_FAILURE() << llhttp_errno_name(err);
          ok = false;
          break;
        }
        buffered.erase(0, n);
      }
      if (!ok) continue;
      ASSERT_TRUE(p.HeaderDone());
      EXPECT_EQ(FinishRequestHeader(p, r, "192.0.2.1:5"), c.ok);
      if (c.ok) {
        EXPECT_EQ(r.Host, c.host);
      }
      EXPECT_EQ(p.expectContinue, c.expectContinue);
    }
  }
}

// The fields as they were sent, less the blanks around each value, however
// the head is split: a field whose value is empty ends only with the next
// line's first byte, which may come in the next part.
TEST(RequestParserTest, FieldsComeOutAsSentWhereverTheHeadIsSplit) {
  const std::string head =
      "GET / HTTP/1.1\r\nHost: a\r\nX-Empty:\r\nX-Blank:   \r\nX-Trail: v \t\r\nX-Inner:\ta  b\r\n"
      "X-High: \xc3\xa9\r\nx-lower: 1\r\nX-Last:\r\n\r\n";
  const std::vector<Header::Field> want = {{"Host", "a"},         {"X-Empty", ""},      {"X-Blank", ""},
                                           {"X-Trail", "v"},      {"X-Inner", "a  b"},  {"X-High", "\xc3\xa9"},
                                           {"x-lower", "1"},      {"X-Last", ""}};
  for (size_t split = 0; split <= head.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    RequestParser p;
    Request r;
    p.req = &r;
    std::string buffered;
    llhttp_errno_t err = HPE_OK;
    for (std::string_view part : {std::string_view(head).substr(0, split), std::string_view(head).substr(split)}) {
      // What was taken is gone, as from a connection's buffer.
      buffered.append(part);
      size_t n = 0;
      err = p.FeedHead(buffered, buffered.size(), n);
      buffered.erase(0, n);
      if (err != HPE_OK) break;
    }
    ASSERT_EQ(err, HPE_PAUSED) << llhttp_errno_name(err);
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.RequestURI, "/");
    EXPECT_EQ(r.Headers.Fields(), want);
  }
}

}  // namespace
}  // namespace velport::http::internal
