// StripPrefix: what the wrapped handler sees, what is refused, and that
// the request is given back as it came.
#include "velport/http/strip_prefix.h"

#include <gtest/gtest.h>

#include <string>

#include "velport/http/header.h"
#include "velport/http/request.h"

namespace velport::http {
namespace {

// Keeps the response in memory. The first status sticks, a Write with none set makes it 200, and 0
// means that nothing was answered.
class Recorder final : public ResponseWriter {
 public:
  Header& Headers() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<size_t> Write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
    return {data.size(), Error()};
  }
  void Flush() override {}
  Header headers;
  int status = 0;
  std::string body;
};

TEST(StripPrefix, TheWrappedHandlerSeesTheRestAndTheRequestComesBack) {
  // The prefix is cut off literally: "/static/" leaves "a.css" with no leading slash, and a path
  // equal to the prefix leaves an empty one. The seen fields are not read in the 404 rows.
  struct Case {
    // path is the decoded form and uri the target as sent; they are set separately so that a row
    // can make them disagree.
    std::string prefix, path, uri;
    int status;
    std::string seenPath, seenUri;  // by the wrapped handler
  } cases[] = {
      {"/static", "/static/a.css", "/static/a.css?v=1", 200, "/a.css", "/a.css?v=1"},
      {"/static/", "/static/a.css", "/static/a.css", 200, "a.css", "a.css"},
      {"/static", "/static", "/static", 200, "", ""},
      {"/static", "/static/a b", "/static/a%20b", 200, "/a b", "/a%20b"},
      {"/static", "http://h/static/x", "http://h/static/x", 404, "", ""},  // Path of an absolute target is its path
      {"/static", "/static/x", "http://h/static/x", 200, "/x", "http://h/x"},
      {"/static", "/other/a.css", "/other/a.css", 404, "", ""},
      {"/static", "/stat", "/stat", 404, "", ""},
      // The decoded path matches, the path as sent does not.
      {"/static", "/static/a", "/st%61tic/a", 404, "", ""},
      {"/static", "*", "*", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.uri);
    // Copied out during the call, since the request has its old values again once ServeHTTP
    // returns.
    std::string seenPath, seenUri;
    // Tells a handler that never ran from one that saw empty strings, as in the third row.
    bool called = false;
    auto h = StripPrefix(c.prefix, MakeHandler([&](ResponseWriter& w, Request& r) {
                           called = true;
                           seenPath = r.Path;
                           seenUri = r.RequestURI;
                           (void)w.Write("x");
                         }));
    Request r;
    r.Method = "GET";
    r.Path = c.path;
    r.RequestURI = c.uri;
    Recorder w;
    h->ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status);
    // The wrapped handler must run exactly when the answer is 200, so a refusal may not reach it.
    EXPECT_EQ(called, c.status == 200);
    if (c.status == 200) {
      EXPECT_EQ(seenPath, c.seenPath);
      EXPECT_EQ(seenUri, c.seenUri);
    } else {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
    // Checked after refusals as well: r went in by reference, so an edit left behind would show
    // here.
    EXPECT_EQ(r.Path, c.path);
    EXPECT_EQ(r.RequestURI, c.uri);
  }
}

}  // namespace
}  // namespace velport::http
