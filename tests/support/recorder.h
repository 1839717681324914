// Calling a handler without a server: a ResponseWriter that keeps what the
// handler did, and requests built from a method and a target.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "velport/http/handler.h"

namespace velport::testing {

// Keeps what a handler did, as the server would send it.
class Recorder : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return header_; }
  void WriteHeader(int code) override {
    if (status == 0) {
      status = code;
      sent = header_;
    }
  }
  Result<size_t> Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
    return {data.size(), {}};
  }
  void Flush() override {}

  int status = 0;
  http::Header sent;  // the header as it was when the status went out
  std::string body;

 private:
  http::Header header_;
};

// A request as the server would hand it over for `target` ("/path?query",
// "*" or an absolute form) in HTTP/1.`minor`.
inline http::Request MakeRequest(std::string method, std::string target, int minor = 1) {
  http::Request r;
  r.Method = std::move(method);
  r.RequestURI = target;
  const size_t q = target.find('?');
  if (q != std::string::npos) {
    r.RawQuery = target.substr(q + 1);
    target.resize(q);
  }
  // The tests use targets without percent escapes, so the path is the text.
  if (target != "*" && (target.empty() || target[0] == '/')) r.Path = target;
  r.Proto = "HTTP/1." + std::to_string(minor);
  r.ProtoMinor = minor;
  return r;
}

}  // namespace velport::testing
