// Multipart uploads from a real client, curl -F, over loopback sockets:
// the streaming reader and ParseMultipartForm with a small memory limit,
// over HTTP/1.1 (sized and chunked) and cleartext HTTP/2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/shell.h"
#include "support/test_server.h"
#include "velport/http/multipart.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using testing::Shell;
using testing::TestServer;

// FNV-1a, enough to tell the bytes apart.
struct Fnv {
  uint64_t h = 14695981039346656037ull;
  void Add(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  }
};

std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Each part as "name filename size hash", as the reader streams it.
HandlerPtr Streamer() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    MultipartOptions o;
    o.MaxBodyBytes = 8 << 20;
    MultipartReader mr(r, o);
    std::string out;
    std::vector<char> buf(10000);
    for (;;) {
      auto [part, err] = mr.NextPart();
      if (err) return err.Is(ErrBodyTooLarge) ? BodyTooLarge(w, r) : WriteError(w, err.Message(), 400);
      if (part == nullptr) break;
      Fnv h;
      size_t size = 0;
      for (;;) {
        auto [n, rerr] = part->Read(buf.data(), buf.size());
        if (rerr) return WriteError(w, rerr.Message(), 400);
        if (n == 0) break;
        h.Add(buf.data(), n);
        size += n;
      }
      out += part->Name + " " + part->FileName + " " + std::to_string(size) + " " + Hex(h.h) + "\n";
    }
    (void)w.Write(out);
  });
}

class MultipartCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
    std::string tmpl = (std::filesystem::temp_directory_path() / "velport-multipart-curl-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    spill_ = dir_ + "/spill";
    std::filesystem::create_directory(spill_);
    big_ = WriteFile("big.bin", 3 << 20);
    small_ = WriteFile("small.txt", 100);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // `size` bytes of every value, with CR LF and dashes among them.
  std::string WriteFile(const std::string& name, size_t size) {
    const std::string path = dir_ + "/" + name;
    std::ofstream f(path, std::ios::binary);
    uint32_t x = 88172645;
    for (size_t i = 0; i < size; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const char c = (i % 1000 < 8) ? "\r\n--\r\n--"[i % 1000] : static_cast<char>(x);
      f.put(c);
    }
    return path;
  }
  static std::string HashOf(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    Fnv h;
    char buf[65536];
    while (f.read(buf, sizeof buf) || f.gcount() > 0) h.Add(buf, static_cast<size_t>(f.gcount()));
    return Hex(h.h);
  }
  static std::string Url(const TestServer& s, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
  }

  // Answers /list with the form's contents, /echo with the bytes of its
  // file "up" read back from where the form keeps it.
  HandlerPtr FormHandler() {
    return MakeHandler([spill = spill_](ResponseWriter& w, Request& r) {
      MultipartFormOptions o;
      o.MaxMemoryBytes = 64 << 10;
      o.TempDir = spill;
      auto [form, err] = ParseMultipartForm(r, o);
      if (err) return err.Is(ErrBodyTooLarge) ? BodyTooLarge(w, r) : WriteError(w, err.Message(), 400);
      if (r.Path == "/echo") {
        const MultipartFile* f = form.File("up");
        if (f == nullptr) return WriteError(w, "no file", 400);
        auto body = f->Open();
        std::vector<char> buf(30000);
        for (;;) {
          auto [n, rerr] = body->Read(buf.data(), buf.size());
          if (rerr || n == 0) return;
          if (w.Write(std::string_view(buf.data(), n)).err) return;
        }
      }
      std::string out;
      for (const auto& [k, v] : form.Fields.Pairs()) out += "field " + k + "=" + v + "\n";
      for (const MultipartFile& f : form.Files)
        out += "file " + f.Name + " " + f.FileName + " " + std::to_string(f.Size) + (f.InMemory() ? " memory" : " disk") +
               "\n";
      (void)w.Write(out);
    });
  }

  std::string dir_, spill_, big_, small_;
};

// A 3 MiB file through the spill path (64 KiB of memory) comes back byte
// for byte, over every way curl sends it; the temporary directory stays
// empty, and the hostile file name is a name only.
TEST_F(MultipartCurl, ParseFormSpillsLargeFilesAndKeepsTheBytes) {
  ServerOptions options;
  options.CleartextHTTP2 = true;
  TestServer s(FormHandler(), options);
  const std::string list = Shell("curl -s --max-time 30 -F title=hello -F 'up=@" + big_ +
                                 ";filename=../../etc/passwd' -F 'small=@" + small_ + "' " + Url(s, "/list"));
  EXPECT_EQ(list,
            "field title=hello\n"
            "file up ../../etc/passwd 3145728 disk\n"
            "file small small.txt 100 memory\n");
  for (const std::string how : {"", "--http2-prior-knowledge", "-H 'Transfer-Encoding: chunked'"}) {
    SCOPED_TRACE(how);
    const std::string out = dir_ + "/out.bin";
    const std::string code = Shell("curl -s --max-time 30 -o " + out + " -w '%{http_code}' " + how + " -F 'up=@" +
                                   big_ + "' " + Url(s, "/echo"));
    EXPECT_EQ(code, "200");
    EXPECT_EQ(std::filesystem::file_size(out), 3u << 20);
    EXPECT_EQ(HashOf(out), HashOf(big_));
    std::filesystem::remove(out);
  }
  EXPECT_TRUE(std::filesystem::is_empty(spill_));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/etc"));
}

// The streaming reader sees the same bytes curl sent, part by part.
TEST_F(MultipartCurl, StreamingReaderSeesEveryPart) {
  ServerOptions options;
  options.CleartextHTTP2 = true;
  TestServer s(Streamer(), options);
  const std::string want = "note  2 " + [] {
    Fnv h;
    h.Add("hi", 2);
    return Hex(h.h);
  }() + "\nup big.bin 3145728 " + HashOf(big_) + "\nsmall small.txt 100 " + HashOf(small_) + "\n";
  for (const std::string how : {"", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(how);
    EXPECT_EQ(Shell("curl -s --max-time 30 " + how + " -F note=hi -F 'up=@" + big_ + "' -F 'small=@" + small_ +
                    "' " + Url(s, "/")),
              want);
  }
}

// A body of the declared length that stops before the close delimiter is
// the client's fault; a body past the limit gets 413 and the connection
// closes without the rest being read.
TEST_F(MultipartCurl, TruncatedAndTooLarge) {
  TestServer s(Streamer());
  const std::string body = "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nabc\r\n";
  auto r = testing::Fetch(s.port(),
                          "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                          "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "multipart: unexpected end of body\n");

  const std::string huge = WriteFile("huge.bin", 9 << 20);
  EXPECT_EQ(Shell("curl -s --max-time 30 -o /dev/null -w '%{http_code}' -F 'up=@" + huge + "' " + Url(s, "/")),
            "413");
}

}  // namespace
}  // namespace velport::http
