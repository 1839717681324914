// Test certificates made at test time with the openssl command, and a
// helper that runs a command line (curl, h2load, openssl) and captures its
// output.
#pragma once

#include <string>

namespace velport::testing {

// A fresh temporary directory holding:
//   cert      the leaf certificate for localhost and 127.0.0.1, followed by
//             the intermediate that signed it
//   key       the leaf's private key
//   root      the self-signed root that signed the intermediate (give it to
//             clients as the trust anchor: they verify only when the
//             intermediate is served too)
//   otherKey  a private key that belongs to no certificate here
// The directory is removed with the object. `ok()` is false (and `error`
// says why) when openssl failed.
struct TestCerts {
  TestCerts();
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  bool ok() const { return error.empty(); }

  // Makes `<dir>/<name>.pem` (a certificate for `cn` with the subject
  // alternative names `san` ("DNS:a.example,IP:127.0.0.1"; empty: none),
  // signed by the intermediate, then the intermediate) and
  // `<dir>/<name>-key.pem`. `client`: for client authentication rather
  // than a server. `selfSigned`: signed by itself instead, a certificate no
  // CA here vouches for. Returns the openssl output on failure, else "".
  std::string Issue(const std::string& name, const std::string& cn, const std::string& san, bool client = false,
                    bool selfSigned = false) const;

  std::string dir, cert, key, root, otherKey;
  std::string error;
};

struct CommandResult {
  int status = -1;     // the exit status; -1 when it could not run or was killed
  std::string output;  // standard output and standard error, interleaved
};

// Runs `command` with /bin/sh, standard input from /dev/null.
CommandResult RunCommand(const std::string& command);

// `s` quoted for /bin/sh.
std::string ShellQuote(const std::string& s);

}  // namespace velport::testing
