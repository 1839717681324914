/*
 * Checks the two halves of building an HTTP/1 response head. Complete works out, from the status,
 * the handler's fields and the first body bytes, what the server has to add, and returns it as a
 * Completion; SerializeHead1 turns a Completion and the fields into bytes. The first test makes
 * its Completions by hand and the second looks only at what Complete returns, so neither half can
 * hide an error in the other.
 */
#include "velport/http/internal/h1/response_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "velport/http/header.h"

namespace velport::http::internal {
namespace {

// Handed in as text, which keeps the expected bytes fixed; it is written only where addDate is
// set.
constexpr std::string_view kDate = "Thu, 24 Dec 2026 23:59:59 GMT";

struct HeadCase {
  const char* name;
  Completion completion;
  std::vector<std::pair<std::string, std::string>> fields;  // added in order
  bool chunked;
  ConnectionHeader conn;
  std::string want;
};

// Each CR or LF in a value becomes one space, so "a\r\nInjected: yes" comes out as "a  Injected:
// yes" and can't start a header line of its own. Repeated names stay apart, in order and in their
// own spelling. Transfer-Encoding and Connection follow the handler's fields.
TEST(ResponseHead, WritesTheHeadByteForByte) {
  Completion plain;
  plain.addDate = true;
  plain.contentType = "text/plain; charset=utf-8";
  plain.contentLength = 6;

  Completion declared;
  declared.status = 404;
  // Goes with the handler's own Content-Length, which is then written once. Without it, as in the
  // case with "abc", that field is left out.
  declared.declaredLength = 3;

  Completion unknown;
  // Has no reason phrase, so the status line gets "status code 599" in its place.
  unknown.status = 599;

  // Makes the output grow far beyond the few bytes it starts with.
  const std::string big(10000, 'v');
  const std::vector<HeadCase> cases = {
      {"what the server adds",
       plain,
       {},
       false,
       ConnectionHeader::None,
       "HTTP/1.1 200 OK\r\nDate: Thu, 24 Dec 2026 23:59:59 GMT\r\nContent-Length: 6\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
      {"the handler's fields as added, line breaks in values blanked",
       Completion{},
       {{"X-A", "1"}, {"X-Split", "a\r\nInjected: yes"}, {"x-a", "2"}, {"X-Lf", "\nb\n"}},
       false,
       ConnectionHeader::None,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-Split: a  Injected: yes\r\nx-a: 2\r\nX-Lf:  b \r\n\r\n"},
      {"framing fields are the server's: Transfer-Encoding dropped, an invalid length dropped",
       Completion{},
       {{"Transfer-Encoding", "gzip"}, {"Content-Length", "abc"}, {"X-B", ""}},
       true,
       ConnectionHeader::Close,
       "HTTP/1.1 200 OK\r\nX-B: \r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      {"a declared length is kept",
       declared,
       {{"Content-Length", "3"}},
       false,
       ConnectionHeader::KeepAlive,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n"},
      {"a code with no text", unknown, {}, false, ConnectionHeader::None, "HTTP/1.1 599 status code 599\r\n\r\n"},
      {"a long value", Completion{}, {{"X-Big", big}}, false, ConnectionHeader::None,
       "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\n\r\n"},
  };
  for (const HeadCase& tc : cases) {
    Header h;
    for (const auto& [name, value] : tc.fields) h.Add(name, value);
    // Appends: what the buffer held stays in front.
    std::string out = "before|";
    SerializeHead1(out, tc.completion, h, kDate, tc.chunked, tc.conn);
    EXPECT_EQ(out, "before|" + tc.want) << tc.name;
  }
}


struct CompleteCase {
  const char* name;
  int status;
  std::vector<std::pair<std::string, std::string>> fields;
  bool complete;
  bool isHead;
  // Body bytes written so far; it also sets how much of the sample body Complete gets to see.
  int64_t written;
  bool addDate;
  std::string_view contentType;
  // The length the server would add, while declaredLength is the one the handler gave; -1 stands
  // for none, and no case has both.
  int64_t contentLength;
  int64_t declaredLength;
};

// The first field of a name decides, even if a later one differs: an empty Content-Encoding before
// "gzip" still lets the type be sniffed. A Content-Length that can't be read yields no declared
// length, yet still keeps the server from adding its own. The server's length also needs a
// finished body, and a HEAD response with nothing written gets none, as 0 might not be what a GET
// would send.
TEST(ResponseHead, CompletesFromTheHandlersFields) {
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  const std::vector<CompleteCase> cases = {
      {"nothing set", 200, {}, true, false, 6, true, kText, 6, -1},
      {"names in any case", 200, {{"date", "x"}, {"content-type", "a/b"}}, true, false, 6, false, {}, 6, -1},
      {"an encoded body is not sniffed", 200, {{"Content-Encoding", "gzip"}}, true, false, 6, true, {}, 6, -1},
      {"an empty encoding is none", 200, {{"Content-Encoding", ""}}, true, false, 6, true, kText, 6, -1},
      {"the first encoding counts", 200, {{"Content-Encoding", ""}, {"Content-Encoding", "gzip"}}, true, false, 6,
       true, kText, 6, -1},
      {"a declared length", 200, {{"Content-Length", " 3\t"}}, true, false, 3, true, kText, -1, 3},
      {"an invalid length is declared as none and added as none", 200, {{"Content-Length", "abc"}}, true, false, 6,
       true, kText, -1, -1},
      {"the first length counts", 200, {{"Content-Length", "5"}, {"Content-Length", "abc"}}, true, false, 5, true,
       kText, -1, 5},
      {"a bodiless status", 204, {{"Content-Length", "5"}}, true, false, 0, true, {}, -1, -1},
      {"a HEAD that wrote nothing claims no length", 200, {}, true, true, 0, true, {}, -1, -1},
      {"a HEAD that wrote counts", 200, {}, true, true, 6, true, kText, 6, -1},
      {"an unfinished body has no length yet", 200, {}, false, false, 6, true, kText, -1, -1},
  };
  for (const CompleteCase& tc : cases) {
    Header h;
    for (const auto& [name, value] : tc.fields) h.Add(name, value);
    // A written of 3 gives "hel" and 5 gives "hello", both still sniffed as plain text; 0 gives an
    // empty view.
    const std::string_view first = tc.written > 0 ? std::string_view("hello\n").substr(0, tc.written) : "";
    const Completion c = Complete(tc.status, h, first, tc.written, tc.complete, tc.isHead);
    EXPECT_EQ(c.addDate, tc.addDate) << tc.name;
    EXPECT_EQ(c.contentType, tc.contentType) << tc.name;
    EXPECT_EQ(c.contentLength, tc.contentLength) << tc.name;
    EXPECT_EQ(c.declaredLength, tc.declaredLength) << tc.name;
    // DeclaredLength sees the fields but not the status, so for the 204 it still reports 5 where
    // Complete gives -1.
    EXPECT_EQ(DeclaredLength(h), tc.status == 204 ? 5 : tc.declaredLength) << tc.name;
  }
}

}  // namespace
}  // namespace velport::http::internal
