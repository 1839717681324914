// A small service for a service manager: JSON items, a health check,
// static files, an upload form and its metrics, a WebSocket echo and a
// live feed (GET /feed: a line a second, until the client leaves or the
// service stops), served on every address given until SIGTERM, an idle shutdown or a
// failure, with readiness and watchdog notifications (see
// examples/systemd/velport-service.service). Every address speaks HTTP/1.1
// and, to a client that starts with its preface, cleartext HTTP/2 (as a
// proxy in front would); every request gets a request ID (X-Request-ID:
// the proxy's, else a new one) and one access line on standard error.
// Responses are compressed (zstd, br or gzip) for clients that accept it,
// when they are large enough; a static file with a precompressed sibling
// ("app.css.br") is answered with that.
//
//   service [--proxy-protocol] [--tls-cert FILE --tls-key FILE]
//           [--log-format=common|combined|json] ROOT ADDRESS...
//   service --log-format=json ./www 127.0.0.1:8080 "unix?path=/tmp/items.sock"
//
// --proxy-protocol: every connection must begin with a PROXY protocol
// header (from a load balancer), whose client address the access lines
// show. Only for addresses that nobody but the balancer can reach.
//
// --tls-cert, --tls-key: every address serves HTTPS (HTTP/2 or HTTP/1.1
// by ALPN) with this PEM certificate chain and key. SIGHUP reads them
// again (a renewed certificate, without a restart); a pair that fails to
// load is logged and the one in use stays.
//
// --log-format: the access lines' format (common, the default).
//
// GET /metrics serves the Prometheus metrics of the requests and servers.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velport/base/chan.h"
#include "velport/http/access_log.h"
#include "velport/http/compress.h"
#include "velport/http/file_server.h"
#include "velport/http/multipart.h"
#include "velport/http/request_id.h"
#include "velport/http/server.h"
#include "velport/http/strip_prefix.h"
#include "velport/http/websocket.h"
#include "velport/metrics/http_metrics.h"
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

constexpr std::string_view kUploadForm = R"(<!doctype html>
<form method="post" action="/upload" enctype="multipart/form-data">
<input name="note"> <input type="file" name="file" multiple> <button>Upload</button>
</form>
)";

// Each part's name, file name, size and SHA-256, computed as the bytes
// stream in: nothing is stored, and memory stays small for any size.
void Upload(ResponseWriter& w, Request& r) {
  using namespace velport::http;
  MultipartOptions limits;
  limits.MaxBodyBytes = int64_t{1} << 30;
  MultipartReader parts(r, limits);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string out;
  for (;;) {
    auto [part, err] = parts.NextPart();
    if (err) return err.Is(ErrBodyTooLarge) ? BodyTooLarge(w, r) : WriteError(w, err.Message(), 400);
    if (part == nullptr) break;
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    int64_t size = 0;
    char buf[16384];
    for (;;) {
      auto [n, rerr] = part->Read(buf, sizeof buf);
      if (rerr) return WriteError(w, rerr.Message(), 400);
      if (n == 0) break;
      EVP_DigestUpdate(sha.get(), buf, n);
      size += static_cast<int64_t>(n);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(sha.get(), md, &len);
    out += "name=" + part->Name;
    // As the client sent it: shown, never used as a path.
    if (part->HasFileName) out += " filename=\"" + part->FileName + "\"";
    out += " size=" + std::to_string(size) + " sha256=";
    for (unsigned i = 0; i < len; ++i) {
      out += "0123456789abcdef"[md[i] >> 4];
      out += "0123456789abcdef"[md[i] & 15];
    }
    out += "\n";
  }
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(out);
}

// Sends every message back as it came, until the client closes.
void EchoWebSocket(ResponseWriter& w, Request& r) {
  auto [ws, err] = velport::http::AcceptWebSocket(w, r);
  if (err) return;  // the client has had its answer
  for (;;) {
    auto [m, rerr] = ws->Read();
    if (rerr || ws->Write(m.Type, m.Data)) return;
  }
}

// Closed when the service begins to stop (RunOptions::OnShutdown).
velport::Chan<velport::Empty> stopping;

// A line a second. The wait parks (no thread held); it ends early when the
// client leaves (the request's context) or the service stops, and then
// the feed says goodbye, so that the stop need not wait for it.
void Feed(ResponseWriter& w, Request& r) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  for (int n = 1;; ++n) {
    if (w.Write("tick " + std::to_string(n) + "\n").err) return;
    w.Flush();
    velport::RecvCase<velport::Empty> gone{r.Context().Done()};
    velport::RecvCase<velport::Empty> stop{stopping};
    if (const auto got = velport::SelectFor(std::chrono::seconds(1), gone, stop)) {
      if (*got == 1) (void)w.Write("bye\n");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  velport::RunOptions options;
  options.Server.CleartextHTTP2 = true;
  // Its WebSocket route answers HTTP/2's extended CONNECT as well.
  options.Server.EnableConnectProtocol = true;
  velport::http::AccessLogOptions logOptions;
  bool badFlag = false;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (std::strcmp(argv[first], "--proxy-protocol") == 0) {
      options.Server.ProxyProtocol = true;
    } else if (std::strcmp(argv[first], "--tls-cert") == 0 && first + 1 < argc) {
      options.CertFile = argv[++first];
    } else if (std::strcmp(argv[first], "--tls-key") == 0 && first + 1 < argc) {
      options.KeyFile = argv[++first];
    } else if (std::strcmp(argv[first], "--log-format=common") == 0) {
      logOptions.Format = velport::http::AccessLogFormat::Common;
    } else if (std::strcmp(argv[first], "--log-format=combined") == 0) {
      logOptions.Format = velport::http::AccessLogFormat::Combined;
    } else if (std::strcmp(argv[first], "--log-format=json") == 0) {
      logOptions.Format = velport::http::AccessLogFormat::JSON;
    } else {
      badFlag = std::strncmp(argv[first], "--log-format", 12) == 0;
      break;
    }
  }
  if (badFlag || argc - first < 2 || options.CertFile.empty() != options.KeyFile.empty()) {
    std::fprintf(stderr,
                 "usage: %s [--proxy-protocol] [--tls-cert FILE --tls-key FILE] "
                 "[--log-format=common|combined|json] ROOT ADDRESS...\n",
                 argc > 0 ? argv[0] : "service");
    return 2;
  }
  auto metrics = std::make_shared<velport::metrics::HTTPMetrics>();
  auto mux = std::make_shared<velport::http::ServeMux>();
  mux->HandleFunc("GET /items/{id}", GetItem);
  // No method: over HTTP/2 the handshake is a CONNECT.
  mux->HandleFunc("/ws/echo", EchoWebSocket);
  mux->HandleFunc("GET /healthz", [](ResponseWriter& w, Request&) { (void)w.Write("ok\n"); });
  mux->HandleFunc("GET /upload", [](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(kUploadForm);
  });
  mux->HandleFunc("POST /upload", Upload);
  mux->HandleFunc("GET /feed", Feed);
  options.OnShutdown = [] { stopping.Close(); };
  velport::http::FileServerOptions files;
  files.Precompressed = true;
  mux->Handle("GET /static/", velport::http::StripPrefix("/static", velport::http::FileServer(argv[first], files)));
  mux->Handle("GET /metrics", metrics->Handler());
  // The server's own answers (a 400 to a malformed request, say) get lines too.
  options.Server.OnServerReply = velport::http::AccessLogServerReplies(logOptions);
  options.OnServer = [metrics](const std::shared_ptr<velport::http::Server>& s) { metrics->Watch(s); };
  // Outermost the request ID, so that the access line and the handlers
  // have it; metrics outside the router, whose pattern they read; the
  // compression right around the routes.
  auto handler = velport::http::RequestID(
      velport::http::AccessLog(metrics->Instrument(velport::http::Compress(mux)), logOptions));
  return velport::Run(std::vector<velport::RunAddress>(argv + first + 1, argv + argc), handler, options);
}
