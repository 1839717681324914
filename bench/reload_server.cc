// The hello server of the load scripts ("/" answers "hello\n"), but under
// velport::Run with HTTPS from CERT and KEY, for the certificate reload
// run: SIGHUP reads the pair again, SIGTERM stops it (see velport/run.h).
//
//   reload_server CERT KEY ADDRESS
#include <cstdio>

#include "velport/http/handler.h"
#include "velport/run.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CERT KEY ADDRESS\n", argc > 0 ? argv[0] : "reload_server");
    return 2;
  }
  auto hello = velport::http::MakeHandler([](velport::http::ResponseWriter& w, velport::http::Request&) {
    (void)w.Write("hello\n");
  });
  return velport::Run({velport::RunAddress(argv[3], argv[1], argv[2])}, hello);
}
