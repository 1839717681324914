// A small service for a service manager: JSON items, a health check and
// static files, served on every address given until SIGTERM, an idle
// shutdown or a failure, with readiness and watchdog notifications (see
// examples/systemd/velport-service.service).
//
//   service ROOT ADDRESS...
//   service ./www 127.0.0.1:8080 "unix?path=/tmp/items.sock"
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velport/http/file_server.h"
#include "velport/http/strip_prefix.h"
#include "velport/run.h"
#include "velport/velport.h"

namespace {

using velport::http::Request;
using velport::http::ResponseWriter;

const std::map<std::string, std::string, std::less<>> kItems = {{"1", "apple"}, {"2", "pear"}};

void GetItem(ResponseWriter& w, Request& r) {
  const auto it = kItems.find(r.PathValue("id"));
  if (it == kItems.end()) return velport::http::WriteError(w, "no such item", 404);
  w.Headers().Set("Content-Type", "application/json");
  (void)w.Write(R"({"id":")" + it->first + R"(","name":")" + it->second + "\"}\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROOT ADDRESS...\n", argc > 0 ? argv[0] : "service");
    return 2;
  }
  auto mux = std::make_shared<velport::http::ServeMux>();
  mux->HandleFunc("GET /items/{id}", GetItem);
  mux->HandleFunc("GET /healthz", [](ResponseWriter& w, Request&) { (void)w.Write("ok\n"); });
  mux->Handle("GET /static/", velport::http::StripPrefix("/static", velport::http::FileServer(argv[1])));
  return velport::Run(std::vector<velport::RunAddress>(argv + 2, argv + argc), mux);
}
