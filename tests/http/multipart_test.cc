// Multipart bodies on requests with an in-memory body: the streaming
// reader fed in pieces of every size, its errors, and ParseMultipartForm
// with its temporary files.
#include "velport/http/multipart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velport::http {
namespace {

using namespace std::string_literals;

// A body served in the read sizes given (cycling through them), counting
// what was read.
class PieceBody : public Body {
 public:
  // With no piece sizes, a read gives as much as the caller asks for. A size of 0 would make a
  // read return nothing, which looks like the end of the body, so the tests pass sizes of at least
  // 1.
  PieceBody(std::string data, std::vector<size_t> pieces) : data_(std::move(data)), pieces_(std::move(pieces)) {}
  // Gives the smallest of the caller's room, the next piece size and what is left. With pieces
  // {1000, 3, 65536} the reads are capped at 1000, 3 and 65536 bytes, then at 1000 again. Past the
  // end it returns 0 with no error, so a truncated body looks like one that simply stops, and
  // finding the fault is left to the multipart code.
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t step = pieces_.empty() ? n : pieces_[next_++ % pieces_.size()];
    // pos_ grows only by k, which is capped here by what is left, so the subtraction cannot wrap.
    const size_t k = std::min({n, step, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return {k, {}};
  }
  // Counts the bytes handed out, including those the reader has buffered but not yet passed on.
  // The tests use it to bound how far ahead the reader goes, or to show that it read nothing.
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::vector<size_t> pieces_;
  size_t next_ = 0;
  size_t pos_ = 0;
};

// A POST request together with the body it points to. r.body holds the address of the member body,
// so an object of this type must stay where it was built: a copy would still point into the
// original.
struct MultipartRequest {
  MultipartRequest(std::string data, std::vector<size_t> pieces,
                   std::string type = "multipart/form-data; boundary=XyZ")
      : body(data, std::move(pieces)) {
    r.Method = "POST";
    // data was copied into body above, not moved, so its size is still right here. Tests that want
    // a body of unknown length set ContentLength to -1 afterwards.
    r.ContentLength = static_cast<int64_t>(data.size());
    // An empty type leaves the header out altogether, which differs from sending an empty value.
    if (!type.empty()) r.Headers.Add("Content-Type", type);
    r.body = &body;
  }
  // Declared before r so that it is built first and destroyed last, and r.body has a live target
  // for as long as r exists.
  PieceBody body;
  Request r;
};

// Every part as "name|filename|F or -|type|bytes;", the reader's error
// after them as "!message". Parts are read `readSize` bytes at a time.
std::string ReadParts(Request& r, size_t readSize, const MultipartOptions& options = {}) {
  MultipartReader mr(r, options);
  std::string out;
  std::vector<char> buf(readSize);
  for (;;) {
    auto [part, err] = mr.NextPart();
    // An error here falls between parts, so it follows a ";" if there was a part before it. An
    // error from Read below comes out without the ";", and the expected strings tell the two apart
    // that way.
    if (err) return out + "!" + err.Message();
    if (part == nullptr) return out;
    out += part->Name + "|" + part->FileName + "|" + (part->HasFileName ? "F" : "-") + "|" + part->ContentType + "|";
    for (;;) {
      auto [n, rerr] = part->Read(buf.data(), buf.size());
      // Appended before the error is looked at, so bytes that arrive together with an error would
      // still show in the result.
      out.append(buf.data(), n);
      if (rerr) return out + "!" + rerr.Message();
      // Zero bytes without an error is the end of this part, not of the body; the next NextPart
      // call moves on.
      if (n == 0) break;
    }
    out += ";";
  }
}

// One row of the table: what labels a failure, type is the Content-Type, and want is in the
// notation of ReadParts.
struct Case {
  const char* what;
  std::string type;
  std::string body;
  std::string want;
};

// Well-formed bodies, each with what a reader makes of it.
std::vector<Case> WellFormed() {
  // Literals with NUL bytes carry the s suffix, since a plain literal would be cut at the first
  // NUL. In the lookalike row a delimiter needs CR LF before it and only padding or "--" after the
  // boundary, so "--XyZa", "--XyZ-x" and the "--XyZ--XyZ" after a bare LF are all data. In the
  // final "\r\r\n--XyZ--" the first CR belongs to the part and the second starts the delimiter.
  return {
      {"two fields, preamble and epilogue", "multipart/form-data; boundary=XyZ",
       "This is the preamble.\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhello\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=b\r\nContent-Type: text/plain\r\n\r\nworld!\r\n--XyZ--\r\n"
       "epilogue, never read",
       "a||-||hello;b||-|text/plain|world!;"},
      {"a file, a delimiter at the very start, LF-only header lines", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.bin\"\nContent-Type: "
       "application/octet-stream\n\n\x00\x01\r\n\xff\r\n--XyZ--"s,
       "up|a.bin|F|application/octet-stream|\x00\x01\r\n\xff;"s},
      {"transport padding after boundaries", "multipart/form-data; boundary=XyZ",
       "--XyZ \t \r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ\t\r\n\r\n2\r\n--XyZ--  junk",
       "a||-||1;||-||2;"},
      {"bytes that look like a delimiter but are not one", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\n\r\n\r\n--XyZa\r\n--XyZ-x\r\n--Xy\r\r\n\r\n-\n--XyZ--XyZ\r\r\n--XyZ--",
       "||-||\r\n--XyZa\r\n--XyZ-x\r\n--Xy\r\r\n\r\n-\n--XyZ--XyZ\r;"},
      {"empty parts, a part without headers, another multipart type", "multipart/mixed; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=e\r\n\r\n\r\n--XyZ\r\n\r\n\r\n--XyZ--",
       "e||-||;||-||;"},
      {"no parts", "multipart/form-data; boundary=XyZ", "preamble\r\n--XyZ--\r\n", ""},
      {"quoted boundary with a blank and punctuation", "multipart/form-data; charset=x; boundary=\"a b:(c)?\"",
       "--a b:(c)?\r\n\r\nx\r\n--a b:(c)? \r\n\r\ny\r\n--a b:(c)?--", "||-||x;||-||y;"},
      {"file names: escapes, a Windows path, an empty one, filename* wins", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"q\\\"x\"; filename=\"C:\\dir\\a\\\\b.txt\"\r\n\r\n1\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=empty; filename=\"\"\r\n\r\n\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=u; filename=\"euro.txt\"; "
       "filename*=UTF-8''%e2%82%ac%20rates.txt\r\n\r\n3\r\n--XyZ--",
       "q\"x|C:\\dir\\a\\b.txt|F||1;empty||F||;u|\xe2\x82\xac rates.txt|F||3;"},
  };
}

// Fed in pieces of every size from 1 to the whole body, and read back in
// several read sizes, every body gives the same parts: a delimiter split
// anywhere across reads is still found, and nothing else is taken for one.
TEST(MultipartReader, SameResultForEveryPieceSize) {
  for (const Case& c : WellFormed()) {
    SCOPED_TRACE(c.what);
    // The last value is the size of the whole body, so the sweep ends with everything on offer in
    // a single read.
    for (size_t piece = 1; piece <= c.body.size(); ++piece) {
      // Sizes 1 and 3 make the caller drain a part over many calls, while 4096 is larger than any
      // body in the table.
      for (size_t readSize : {size_t{1}, size_t{3}, size_t{4096}}) {
        // Built anew for each combination, because reading uses the body up.
        MultipartRequest m(c.body, {piece}, c.type);
        ASSERT_EQ(ReadParts(m.r, readSize), c.want) << "piece " << piece << " read " << readSize;
      }
    }
  }
}

// The boundary matcher at every split point: a body in two reads, split at
// each byte, with the delimiter and the bytes around it in every position.
TEST(MultipartReader, DelimiterSplitAtEveryPoint) {
  // The first part holds "\r\n--Xy\r\n", a delimiter that breaks off one byte short, and the
  // second boundary is followed by a blank. The splits thus also fall inside a false match and
  // inside padding.
  const std::string body =
      "pre\r\n--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nab\r\n--Xy\r\n--XyZ \r\n\r\ncd\r\n--XyZ--";
  // Starts at 1 because a first read of 0 bytes would look like an empty body, and stops before
  // the full size, which would be no split at all.
  for (size_t split = 1; split < body.size(); ++split) {
    // The first read ends at the split at the latest, and the second may take all the rest.
    MultipartRequest m(body, {split, body.size()});
    ASSERT_EQ(ReadParts(m.r, 64), "a||-||ab\r\n--Xy;||-||cd;") << "split at " << split;
  }
}

// A part's bytes come as they arrive, not after the whole part: after its
// first read only the reader's buffer lies ahead of it.
TEST(MultipartReader, StreamsAPartWithoutReadingItWhole) {
  const std::string data(8 << 20, 'x');
  // No piece sizes, so only the reader's own requests limit how much it takes at a time.
  MultipartRequest m("--XyZ\r\n\r\n" + data + "\r\n--XyZ--", {});
  MultipartReader mr(m.r);
  auto [part, err] = mr.NextPart();
  ASSERT_TRUE(part != nullptr) << err.Message();
  char buf[1000];
  auto [n, rerr] = part->Read(buf, sizeof buf);
  EXPECT_EQ(n, sizeof buf);
  // 128 KiB against a part of 8 MiB: a reader that collected the whole part before handing out
  // bytes would be far over this.
  EXPECT_LE(m.body.consumed(), size_t{128} << 10);
  // The first read counts too, or the total would come out 1000 bytes short of the part.
  size_t total = n;
  for (;;) {
    auto [k, e] = part->Read(buf, sizeof buf);
    ASSERT_FALSE(e);
    if (k == 0) break;
    total += k;
  }
  EXPECT_EQ(total, data.size());
  // A null part without an error is the regular end, reached only once the close delimiter was
  // seen.
  auto [end, eerr] = mr.NextPart();
  EXPECT_EQ(end, nullptr);
  EXPECT_FALSE(eerr);
}

// Each row is a Content-Type with the boundary or the error it must give. The type and the
// parameter name match in any letter case, quotes allow a blank inside the boundary, and the
// length may be 1 to 70. A blank at the end, a character outside the permitted set, a second
// boundary parameter or an open quote makes it invalid, while a type that is not multipart gives a
// different error.
TEST(MultipartBoundary, FromTheContentType) {
  struct B {
    std::string type;
    std::string boundary;  // empty: the error
    Error err;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW", {}},
      {"Multipart/Mixed ;Boundary=\"x y\" ; charset=utf-8", "x y", {}},
      {"multipart/form-data; boundary=" + std::string(70, 'a'), std::string(70, 'a'), {}},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), "", ErrMultipartBoundary},
      {"multipart/form-data", "", ErrMultipartBoundary},
      {"multipart/form-data; boundary=", "", ErrMultipartBoundary},
      {"multipart/form-data; boundary=\"\"", "", ErrMultipartBoundary},
      {"multipart/form-data; boundary=\"ends with blank \"", "", ErrMultipartBoundary},
      {"multipart/form-data; boundary=a@b", "", ErrMultipartBoundary},
      {"multipart/form-data; boundary=\"a;b\"", "", ErrMultipartBoundary},
      {"multipart/form-data; boundary=a; boundary=b", "", ErrMultipartBoundary},
      {"multipart/form-data; boundary=\"unterminated", "", ErrMultipartBoundary},
      {"text/plain; boundary=a", "", ErrNotMultipart},
      {"multipart/", "", ErrNotMultipart},
      {"", "", ErrNotMultipart},
  };
  for (const B& c : cases) {
    auto [b, err] = MultipartBoundary(c.type);
    // A failing row also demands an empty boundary, so a caller cannot pick up half a value next
    // to the error.
    EXPECT_EQ(b, c.boundary) << c.type;
    // Rows that succeed hold a default Error, so one comparison covers both outcomes.
    EXPECT_TRUE(err == c.err) << c.type << ": " << ErrorText(err);
  }
}

// Bad bodies: the parts before the fault come out, then the error, which
// stays.
TEST(MultipartReader, Errors) {
  // Opens a part named "a" and stops right where its data begins, so that each row can add the
  // data and the ending it needs.
  const std::string hdr = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n";
  MultipartOptions small;
  small.MaxParts = 2;
  small.MaxPartHeaderBytes = 64;
  // want checks the text and err the kind. Both are needed because several messages share one
  // kind: a bad header line and a bad Content-Disposition are both ErrMultipartMalformed.
  struct E {
    const char* what;
    std::string type;
    std::string body;
    std::string want;
    Error err;
  } cases[] = {
      {"no Content-Type", "", "--XyZ--", "!multipart: request Content-Type is not multipart/form-data",
       ErrNotMultipart},
      {"no boundary", "multipart/form-data", "--XyZ--", "!multipart: missing or invalid boundary",
       ErrMultipartBoundary},
      {"empty body", "multipart/form-data; boundary=XyZ", "", "!multipart: unexpected end of body",
       ErrMultipartTruncated},
      {"no delimiter at all", "multipart/form-data; boundary=XyZ", "--XyX\r\n\r\nx\r\n--XyX--",
       "!multipart: unexpected end of body", ErrMultipartTruncated},
      {"ends inside a part", "multipart/form-data; boundary=XyZ", hdr + "abc\r\n--Xy",
       "a||-||abc!multipart: unexpected end of body", ErrMultipartTruncated},
      {"no close delimiter", "multipart/form-data; boundary=XyZ", hdr + "abc\r\n",
       "a||-||abc!multipart: unexpected end of body", ErrMultipartTruncated},
      {"ends after a boundary", "multipart/form-data; boundary=XyZ", hdr + "abc\r\n--XyZ",
       "a||-||abc;!multipart: unexpected end of body", ErrMultipartTruncated},
      {"ends at half a close delimiter", "multipart/form-data; boundary=XyZ", hdr + "abc\r\n--XyZ-",
       "a||-||abc;!multipart: unexpected end of body", ErrMultipartTruncated},
      {"ends in padding", "multipart/form-data; boundary=XyZ", hdr + "abc\r\n--XyZ   ",
       "a||-||abc;!multipart: unexpected end of body", ErrMultipartTruncated},
      {"ends in a header block", "multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Type: x\r\n",
       "!multipart: unexpected end of body", ErrMultipartTruncated},
      {"junk after a boundary", "multipart/form-data; boundary=XyZ", "--XyZ  x\r\n\r\n--XyZ--",
       "!multipart: expected CRLF after boundary", ErrMultipartMalformed},
      {"a header line without a colon", "multipart/form-data; boundary=XyZ", "--XyZ\r\nno colon\r\n\r\n--XyZ--",
       "!multipart: malformed part header line", ErrMultipartMalformed},
      {"a folded header line", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Type: a\r\n b\r\n\r\n--XyZ--", "!multipart: malformed part header line",
       ErrMultipartMalformed},
      {"a control byte in a header value", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Type: a\0b\r\n\r\n--XyZ--"s, "!multipart: malformed part header line",
       ErrMultipartMalformed},
      {"a bad Content-Disposition", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n--XyZ--", "!multipart: malformed Content-Disposition",
       ErrMultipartMalformed},
      {"a name given twice", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=a; NAME=b\r\n\r\n--XyZ--",
       "!multipart: malformed Content-Disposition", ErrMultipartMalformed},
  };
  for (const E& c : cases) {
    SCOPED_TRACE(c.what);
    // The delimiter "\r\n--XyZ" has 7 bytes, so with reads of at most 5 it is always spread over
    // two or more.
    MultipartRequest m(c.body, {5}, c.type);
    // The loop of ReadParts is repeated here because the test needs the Error itself and must call
    // the same reader again after the failure.
    MultipartReader mr(m.r);
    std::string got;
    Error first;
    for (;;) {
      auto [part, err] = mr.NextPart();
      if (err) {
        first = err;
        got += "!" + err.Message();
        break;
      }
      if (part == nullptr) break;
      got += part->Name + "|" + part->FileName + "|" + (part->HasFileName ? "F" : "-") + "|" + part->ContentType + "|";
      char buf[3];
      for (;;) {
        auto [n, rerr] = part->Read(buf, sizeof buf);
        // With a body ending in "abc\r\n--Xy" only "abc" may arrive: the rest could have been the
        // start of a delimiter, so it is held back and the error takes its place.
        got.append(buf, n);
        if (rerr) {
          got += "!" + rerr.Message();
          first = rerr;
          break;
        }
        if (n == 0) {
          // Marks a part that a delimiter closed. "abc\r\n--XyZ-" yields "abc;" and then the
          // error, because the boundary was complete and only what follows it is missing.
          got += ";";
          break;
        }
      }
      // The breaks above leave only the read loop. Without this one the test would call NextPart
      // again and record the same error twice.
      if (first) break;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(first.Is(c.err)) << ErrorText(first);
    // Holds for errors that came from Read as well: the failure belongs to the reader, not to the
    // one part.
    EXPECT_TRUE(mr.NextPart().err == first);  // sticky
  }
}

// Each limit is tried at the last value that passes and at the first that fails, with a new
// request every time. The options go back to their defaults between groups so that one limit acts
// alone.
TEST(MultipartReader, Limits) {
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  MultipartOptions o;
  // The limit is the number of parts allowed. Two go through, and with three the first two are
  // still delivered before the third is refused.
  o.MaxParts = 2;
  {
    MultipartRequest m(part + part + "--XyZ--", {7});
    EXPECT_EQ(ReadParts(m.r, 100, o), "a||-||v;a||-||v;");
  }
  {
    MultipartRequest m(part + part + part + "--XyZ--", {7});
    EXPECT_EQ(ReadParts(m.r, 100, o), "a||-||v;a||-||v;!multipart: too many parts");
  }
  // The header block limit counts its line ends and the empty line.
  const std::string block = "Content-Disposition: form-data; name=a\r\n\r\n";
  o = {};
  // The header line has 38 bytes, and its CR LF and the empty line add 4, so a limit of 42 passes
  // and 41 fails.
  o.MaxPartHeaderBytes = block.size();
  {
    MultipartRequest m(part + "--XyZ--", {7});
    EXPECT_EQ(ReadParts(m.r, 100, o), "a||-||v;");
  }
  o.MaxPartHeaderBytes = block.size() - 1;
  {
    MultipartRequest m(part + "--XyZ--", {7});
    EXPECT_EQ(ReadParts(m.r, 100, o), "!multipart: part header too large");
  }
  // A header line that never ends is refused at the limit, not buffered.
  {
    MultipartRequest m("--XyZ\r\nX: " + std::string(1 << 20, 'a'), {});
    EXPECT_EQ(ReadParts(m.r, 100), "!multipart: part header too large");
    // Of more than 1 MiB on offer only a buffer's worth may be taken before the refusal.
    EXPECT_LE(m.body.consumed(), size_t{128} << 10);
  }
  // The whole body: a declared length past the limit fails before any
  // read; a body of unknown length when it passes, marking the request
  // Close.
  const std::string body = part + "--XyZ--";
  o = {};
  // The body is 59 bytes: 52 for the part and 7 for the close delimiter. A limit of 59 lets it
  // through, and 58 below does not.
  o.MaxBodyBytes = static_cast<int64_t>(body.size());
  {
    MultipartRequest m(body, {7});
    EXPECT_EQ(ReadParts(m.r, 100, o), "a||-||v;");
  }
  o.MaxBodyBytes = static_cast<int64_t>(body.size()) - 1;
  {
    MultipartRequest m(body, {7});
    EXPECT_EQ(ReadParts(m.r, 100, o), "!http: request body too large");
    // The declared length alone decides, so the body is left untouched.
    EXPECT_EQ(m.body.consumed(), 0u);
  }
  {
    // 111 bytes against a limit of 58. The delimiter that ends the first part is complete at byte
    // 57, so that part still comes out whole, and the limit strikes in the headers of the second.
    MultipartRequest m(part + body, {7});
    // With an unknown length there is nothing to compare beforehand, so the bytes must be counted
    // as they come.
    m.r.ContentLength = -1;
    // Kept for comparison, since the reader swaps r.body for its own while it lives. Its lifetime
    // ends inside ReadParts.
    Body* original = m.r.body;
    EXPECT_EQ(ReadParts(m.r, 100, o), "a||-||v;!http: request body too large");
    EXPECT_TRUE(m.r.Close);
    EXPECT_EQ(m.r.body, original);  // put back when the reader went
  }
}

// ---- ParseMultipartForm ----

class ParseMultipartFormTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X characters in place, so it gets the string's own
  // buffer. dir_ is set only after it has succeeded.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velport-multipart-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Ends with the CR LF that belongs to the next delimiter, so parts can be strung together and
  // closed with "--XyZ--". A body that leaves out that closing is a truncated one.
  static std::string Field(const std::string& name, const std::string& value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  // The name and file name go in as they are, without escaping, so a quote or backslash in them
  // would change the header.
  static std::string File(const std::string& name, const std::string& filename, const std::string& data) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  }
  // Reads through Open, which works alike for files in memory and on disk, so one helper can
  // compare both kinds.
  static std::string Contents(const MultipartFile& f) {
    auto body = f.Open();
    std::string out;
    char buf[777];
    for (;;) {
      auto [n, err] = body->Read(buf, sizeof buf);
      EXPECT_FALSE(err) << err.Message();
      // Leaves on an error too, since the EXPECT above does not stop the loop and a read that
      // keeps failing would spin forever.
      if (n == 0 || err) return out;
      out.append(buf, n);
    }
  }
  // Lists directories as well as files, at every depth, so a stray directory shows up too.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) out.push_back(e.path().string());
    return out;
  }

  std::string dir_;
};

// Bytes from a xorshift generator: the same n and seed give the same string, and different seeds
// keep one file from passing for another. The state must not be zero, as xorshift would then stay
// at zero; the small seeds used here keep it clear of that.
static std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Fields into values, files in memory while they fit the memory limit
// (all files together), and on disk past it, in an unlinked file in
// TempDir: the directory stays empty.
TEST_F(ParseMultipartFormTest, FieldsFilesInMemoryAndSpilled) {
  // With a limit of 1000 bytes the first file takes 600 and stays in memory. The second needs 600
  // of the remaining 400, and the third is over the limit by itself.
  const std::string small = Pattern(600, 1), second = Pattern(600, 2), big = Pattern(300000, 3);
  MultipartRequest m("preamble\r\n" + Field("title", "hello") + File("a", "a.bin", small) + Field("tag", "x") +
                         File("b", "b.bin", second) + File("c", "c.bin", big) + Field("tag", "y") +
                         "--XyZ\r\n\r\nno name: dropped\r\n--XyZ--",
                     {1000, 3, 65536});
  MultipartFormOptions o;
  o.MaxMemoryBytes = 1000;
  o.TempDir = dir_;
  auto [form, err] = ParseMultipartForm(m.r, o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(form.Fields.Get("title"), "hello");
  // A repeated name keeps all its values, in the order they were sent.
  EXPECT_EQ(form.Fields.All("tag"), (std::vector<std::string_view>{"x", "y"}));
  // "title" once and "tag" twice. The part without a name adds nothing.
  EXPECT_EQ(form.Fields.Size(), 3u);
  ASSERT_EQ(form.Files.size(), 3u);
  const MultipartFile* a = form.File("a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->InMemory());
  // A file in memory has no descriptor, and -1 says so.
  EXPECT_EQ(a->Fd(), -1);
  EXPECT_EQ(a->Bytes(), small);
  EXPECT_EQ(a->FileName, "a.bin");
  EXPECT_EQ(a->ContentType, "application/octet-stream");
  EXPECT_EQ(Contents(*a), small);
  // 400 bytes were left: the second file went to disk part way.
  const MultipartFile* b = form.File("b");
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->InMemory());
  EXPECT_EQ(b->Size, 600);
  EXPECT_EQ(Contents(*b), second);
  const MultipartFile* c = form.File("c");
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->InMemory());
  EXPECT_EQ(c->Size, 300000);
  EXPECT_EQ(Contents(*c), big);
  // One temporary file for the form, each file a range of it.
  EXPECT_EQ(b->Fd(), c->Fd());
  // The second file sits at offset 0 with all its 600 bytes, including any first held in memory,
  // and so the third begins at 600.
  EXPECT_EQ(b->Offset(), 0);
  EXPECT_EQ(c->Offset(), 600);
  std::string viaFd(big.size(), '\0');
  // pread takes its own offset and leaves the shared file position alone, which matters when
  // several files live behind one descriptor.
  EXPECT_EQ(::pread(c->Fd(), viaFd.data(), viaFd.size(), c->Offset()), static_cast<ssize_t>(big.size()));
  EXPECT_EQ(viaFd, big);
  EXPECT_EQ(form.File("none"), nullptr);
  // Checked while the form is still alive: the data is readable although no name for it exists in
  // the directory.
  EXPECT_TRUE(Entries(dir_).empty());

  // The file closes with the form.
  const int fd = c->Fd();
  { MultipartForm gone = std::move(form); }
  // The move handed the descriptor to gone, whose end closed it, and fcntl fails on a closed
  // descriptor. Nothing may open a file in between, or the number could be in use again. From here
  // on a, b and c must not be used.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  // Under the default limit all three stay in memory, a large one too.
  MultipartRequest again(File("a", "a", small) + File("c", "c", big) + "--XyZ--", {1000, 3, 65536});
  auto [all, aerr] = ParseMultipartForm(again.r);
  ASSERT_FALSE(aerr) << aerr.Message();
  ASSERT_EQ(all.Files.size(), 2u);
  EXPECT_TRUE(all.Files[1].InMemory());
  EXPECT_EQ(all.Files[1].Bytes(), big);
  std::vector<MultipartFile> moved;
  // A file in memory can be taken out of its form, and its bytes must still be readable from the
  // new place.
  moved.push_back(std::move(all.Files[1]));
  EXPECT_EQ(Contents(moved[0]), big);
}

// A file name is only ever a value: one that climbs out of the temporary
// directory makes nothing anywhere.
TEST_F(ParseMultipartFormTest, FileNamesAreNotPaths) {
  // Two levels deep on purpose: "../../etc/passwd" taken as a path from here would end up at
  // dir_/etc/passwd, inside the tree that is listed below.
  const std::string tmp = dir_ + "/x/y";
  std::filesystem::create_directories(tmp);
  // The second name is absolute, so the real file is compared by size and modification time before
  // and after.
  struct stat before {};
  ASSERT_EQ(::stat("/etc/passwd", &before), 0);
  const std::string data = Pattern(5000, 4);
  MultipartRequest m(File("f", "../../etc/passwd", data) + File("g", "/etc/passwd", data) + "--XyZ--", {4096});
  MultipartFormOptions o;
  o.MaxMemoryBytes = 0;  // every byte to disk
  o.TempDir = tmp;
  auto [form, err] = ParseMultipartForm(m.r, o);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(form.Files.size(), 2u);
  EXPECT_EQ(form.Files[0].FileName, "../../etc/passwd");
  EXPECT_EQ(form.Files[1].FileName, "/etc/passwd");
  EXPECT_EQ(Contents(form.Files[0]), data);
  // Only the two directories made above may exist, the parent listed before its child.
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{dir_ + "/x", tmp}));
  struct stat after {};
  ASSERT_EQ(::stat("/etc/passwd", &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// ParseMultipartForm returns a form next to the error, and these cases also check what is in it at
// that point.
TEST_F(ParseMultipartFormTest, Errors) {
  {
    // Another multipart type is not a form: nothing is read.
    MultipartRequest m(Field("a", "1") + "--XyZ--", {7}, "multipart/mixed; boundary=XyZ");
    auto [form, err] = ParseMultipartForm(m.r);
    EXPECT_TRUE(err.Is(ErrNotMultipart)) << ErrorText(err);
    EXPECT_EQ(m.body.consumed(), 0u);
  }
  {
    // Field bytes past their limit: too large, with what came before.
    MultipartFormOptions o;
    // The two values make 9 bytes, which would fit. Together with the one-byte names it is 5 and
    // then 11, so the refusal shows that more than the values is counted.
    o.MaxFieldBytes = 10;
    MultipartRequest m(Field("a", "1234") + Field("b", "12345") + "--XyZ--", {7});
    auto [form, err] = ParseMultipartForm(m.r, o);
    EXPECT_TRUE(err.Is(ErrBodyTooLarge)) << ErrorText(err);
    EXPECT_EQ(err.Message(), "multipart: form fields too large");
    EXPECT_EQ(form.Fields.Get("a"), "1234");
    // The field that broke the limit is left out whole, not cut short.
    EXPECT_FALSE(form.Fields.Has("b"));
  }
  {
    // The body limit of the form's reader.
    MultipartFormOptions o;
    o.Reader.MaxBodyBytes = 100;
    MultipartRequest m(File("f", "f", std::string(200, 'x')) + "--XyZ--", {7});
    // Without this the declared length would be refused at once, and the limit would not be met in
    // the middle of the file.
    m.r.ContentLength = -1;
    auto [form, err] = ParseMultipartForm(m.r, o);
    EXPECT_TRUE(err.Is(ErrBodyTooLarge)) << ErrorText(err);
    // A file whose data did not arrive in full does not appear in the form.
    EXPECT_TRUE(form.Files.empty());
  }
  {
    // A temporary directory that is not there.
    MultipartFormOptions o;
    // Small enough that 200 bytes must spill, which is when the directory is needed.
    o.MaxMemoryBytes = 10;
    o.TempDir = dir_ + "/none";
    MultipartRequest m(File("f", "f", std::string(200, 'x')) + "--XyZ--", {7});
    auto [form, err] = ParseMultipartForm(m.r, o);
    EXPECT_EQ(err.Message(), "multipart: temporary file in " + dir_ + "/none: no such file or directory");
    // The system's error number stays with the error, so callers can test for it without parsing
    // the message.
    EXPECT_TRUE(err.IsErrno(ENOENT));
  }
  {
    // A truncated body.
    MultipartRequest m(Field("a", "1") + File("f", "f", "abc"), {7});
    auto [form, err] = ParseMultipartForm(m.r);
    EXPECT_TRUE(err.Is(ErrMultipartTruncated)) << ErrorText(err);
    EXPECT_EQ(form.Fields.Get("a"), "1");
  }
}

}  // namespace
}  // namespace velport::http
