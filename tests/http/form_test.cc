// Form bodies and body limits, on requests with an in-memory body.
#include "velport/http/form.h"

#include <gtest/gtest.h>

#include <string>

#include "velport/http/body_limit.h"

namespace velport::http {
namespace {

// A body served in pieces of at most `step` bytes, counting what was read.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data, size_t step = 7) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, step_, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return {k, {}};
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

struct FormRequest {
  explicit FormRequest(std::string data, std::string method = "POST",
                       std::string type = "application/x-www-form-urlencoded")
      : body(data) {
    r.Method = std::move(method);
    r.ContentLength = static_cast<int64_t>(data.size());
    if (!type.empty()) r.Headers.Add("Content-Type", type);
    r.body = &body;
  }
  StringBody body;
  Request r;
};

TEST(ParseForm, DecodesTheBody) {
  FormRequest f("name=Ada+L&tag=a&tag=b&bad=%zz");
  f.r.RawQuery = "name=query&page=2";
  EXPECT_FALSE(ParseForm(f.r));
  EXPECT_EQ(f.r.PostForm().Get("name"), "Ada L");
  EXPECT_EQ(f.r.PostForm().All("tag").size(), 2u);
  EXPECT_FALSE(f.r.PostForm().Has("bad"));
  // The body first, then the query.
  EXPECT_EQ(FormValue(f.r, "name"), "Ada L");
  EXPECT_EQ(FormValue(f.r, "page"), "2");
  EXPECT_EQ(FormValue(f.r, "none"), "");
}

// Which requests have their body read as a form.
TEST(ParseForm, OnlyFormBodiesOfPostPutPatch) {
  struct Case {
    const char* method;
    const char* type;
    bool read;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", true},
      {"PUT", "Application/X-WWW-Form-Urlencoded ; charset=utf-8", true},
      {"PATCH", "application/x-www-form-urlencoded;charset=utf-8", true},
      {"GET", "application/x-www-form-urlencoded", false},
      {"DELETE", "application/x-www-form-urlencoded", false},
      {"POST", "application/json", false},
      {"POST", "multipart/form-data; boundary=x", false},
      {"POST", "", false},
  };
  for (const Case& c : cases) {
    FormRequest f("a=1", c.method, c.type);
    EXPECT_FALSE(ParseForm(f.r)) << c.method << " " << c.type;
    EXPECT_EQ(f.r.PostForm().Has("a"), c.read) << c.method << " " << c.type;
    EXPECT_EQ(f.body.consumed(), c.read ? 3u : 0u) << c.method << " " << c.type;
  }
}

TEST(ParseForm, SizeLimit) {
  // Exactly at the limit is fine.
  FormRequest at("a=12345");
  EXPECT_FALSE(ParseForm(at.r, 7));
  EXPECT_EQ(at.r.PostForm().Get("a"), "12345");

  // A declared length beyond the limit fails before any read.
  FormRequest declared("a=123456");
  Error err = ParseForm(declared.r, 7);
  EXPECT_TRUE(err.Is(ErrBodyTooLarge));
  EXPECT_EQ(err.Message(), "http: request body too large");
  EXPECT_EQ(declared.body.consumed(), 0u);
  EXPECT_TRUE(declared.r.PostForm().Empty());
  // The result is kept: the second call doesn't read either.
  EXPECT_TRUE(ParseForm(declared.r).Is(ErrBodyTooLarge));

  // A chunked body (length unknown) is read one byte past the limit, no
  // further.
  FormRequest chunked(std::string(100, 'a'));
  chunked.r.ContentLength = -1;
  EXPECT_TRUE(ParseForm(chunked.r, 10).Is(ErrBodyTooLarge));
  EXPECT_EQ(chunked.body.consumed(), 11u);
  EXPECT_TRUE(chunked.r.PostForm().Empty());
}

TEST(MaxBytesReader, ReadsUpToTheLimitThenFails) {
  FormRequest f("0123456789abc");
  Body* original = f.r.body;
  {
    MaxBytesReader limit(f.r, 10);
    EXPECT_EQ(f.r.body, &limit);
    auto [data, err] = f.r.ReadAll();
    EXPECT_EQ(data, "0123456789");
    EXPECT_TRUE(err.Is(ErrBodyTooLarge));
    EXPECT_TRUE(f.r.Close);  // the connection is not to be reused
    // Later reads fail again.
    char c;
    EXPECT_TRUE(f.r.body->Read(&c, 1).err.Is(ErrBodyTooLarge));
  }
  EXPECT_EQ(f.r.body, original);
}

TEST(MaxBytesReader, BodyAtTheLimitEndsCleanly) {
  FormRequest f("0123456789");
  MaxBytesReader limit(f.r, 10);
  auto [data, err] = f.r.ReadAll();
  EXPECT_EQ(data, "0123456789");
  EXPECT_FALSE(err);
  EXPECT_FALSE(f.r.Close);
}

TEST(MaxBytesReader, LimitsParseForm) {
  FormRequest f("a=" + std::string(50, 'x'));
  MaxBytesReader limit(f.r, 20);
  EXPECT_TRUE(ParseForm(f.r).Is(ErrBodyTooLarge));
}

}  // namespace
}  // namespace velport::http
