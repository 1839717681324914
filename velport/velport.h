// velport: serve HTTP on a listening address given as one text.
//
// Addresses: a TCP "host:port" (":8080", "127.0.0.1:8080", "[::1]:8080",
// "" for port 80 on every interface); a Unix-domain socket
// "unix?path=/run/web.sock&mode=660&remove_existing=true"; or a socket
// handed down by the service manager, "sysd?name=web&idle_timeout=30s"
// (or idx=0; check_pid, unset_env).
//
// This header pulls in no networking library: Serve, GetListener, the
// server context and the handler interfaces are enough to embed velport.
// Readiness notifications to a service manager are opt-in and live apart,
// in "velport/notify.h"; Run (run.h) sends them for a whole service.
//
// Failures of the system and of the texts the library reads come back as
// an Error (empty means success), often paired with a value as
// `auto [v, err] = f();`. Only misuse (registering a bad router pattern,
// say) and exhausted memory throw. Each header states its thread rules.
#pragma once

#include "velport/address.h"      // IWYU pragma: export
#include "velport/base/context.h" // IWYU pragma: export
#include "velport/base/error.h"   // IWYU pragma: export
#include "velport/base/log.h"     // IWYU pragma: export
#include "velport/http/handler.h" // IWYU pragma: export
#include "velport/http/mux.h"     // IWYU pragma: export
#include "velport/http/tls.h"     // IWYU pragma: export
#include "velport/idle/idle.h"    // IWYU pragma: export
#include "velport/run.h"          // IWYU pragma: export
#include "velport/serve.h"        // IWYU pragma: export
