/*
 * Builds a throwaway chain of root, intermediate and leaf by running openssl through the shell in
 * a temporary directory. The constructor does the work and records a failure in error. Issue later
 * signs more certificates with the intermediate's files left there, so it needs a constructor that
 * succeeded. The destructor deletes the directory.
 */
#include "support/tls_certs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace velport::testing {

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing, adding an escaped quote and reopening: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  // The parentheses make the redirections cover the whole command list, not just its last command.
  const std::string full = "(" + command + ") </dev/null 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // pclose returns a wait status, not an exit code: on Linux, exit code 3 arrives as 768 and is
  // unpacked here.
  const int st = ::pclose(p);
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

TestCerts::TestCerts() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/velport-certs-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    error = "mkdtemp failed";
    return;
  }
  // mkdtemp has replaced the X's in tmpl with the real name. dir is set after it succeeds, so the
  // destructor has nothing to remove when it failed.
  dir = tmpl;
  cert = dir + "/cert.pem";
  key = dir + "/key.pem";
  root = dir + "/root.pem";
  otherKey = dir + "/other-key.pem";
  {
    // Each temporary stream closes at the end of its statement, so the text is on disk before
    // openssl reads it. CA:true is what lets the intermediate act as an issuer.
    std::ofstream(dir + "/ca.ext") << "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n";
    std::ofstream(dir + "/leaf.ext") << "basicConstraints=CA:false\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                        "extendedKeyUsage=serverAuth\n";
  }
  const std::string d = ShellQuote(dir);
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // set -e stops at the first failing step and makes its status the script's. cert.pem gets the
  // leaf first, because a server's chain file starts with its own certificate.
  const std::string script =
      "set -e; cd " + d + "; " +
      "openssl req -x509 " + ec + " -keyout root.key -out root.pem -days 2 -subj /CN=velport-test-root; " +
      "openssl req " + ec + " -keyout inter.key -out inter.csr -subj /CN=velport-test-inter; " +
      "openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 -extfile ca.ext "
      "-out inter.pem; " +
      "openssl req " + ec + " -keyout key.pem -out leaf.csr -subj /CN=localhost; " +
      "openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 2 -extfile leaf.ext "
      "-out leaf.pem; " +
      "cat leaf.pem inter.pem > cert.pem; " +
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out other-key.pem";
  CommandResult r = RunCommand(script);
  if (r.status != 0) error = "openssl failed: " + r.output;
}

std::string TestCerts::Issue(const std::string& name, const std::string& cn, const std::string& san, bool client,
                             bool selfSigned) const {
  std::string ext = "basicConstraints=CA:false\nextendedKeyUsage=" + std::string(client ? "clientAuth" : "serverAuth") + "\n";
  if (!san.empty()) ext += "subjectAltName=" + san + "\n";
  std::ofstream(dir + "/" + name + ".ext") << ext;
  const std::string d = ShellQuote(dir);
  // The shell joins a quoted name to the text after it, so 'a'-key.pem is the file a-key.pem.
  const std::string n = ShellQuote(name);
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // A self-signed certificate is signed with its own key, and its .pem holds no intermediate.
  const std::string sign = selfSigned ? "-signkey " + n + "-key.pem" : "-CA inter.pem -CAkey inter.key -CAcreateserial";
  const std::string chain = selfSigned ? "cp " + n + ".crt " + n + ".pem" : "cat " + n + ".crt inter.pem > " + n + ".pem";
  const std::string script = "set -e; cd " + d + "; openssl req " + ec + " -keyout " + n + "-key.pem -out " + n +
                             ".csr -subj " + ShellQuote("/CN=" + cn) + "; openssl x509 -req -in " + n + ".csr " + sign +
                             " -days 2 -extfile " + n + ".ext -out " + n + ".crt; " + chain;
  CommandResult r = RunCommand(script);
  return r.status == 0 ? std::string() : "openssl failed: " + r.output;
}

TestCerts::~TestCerts() {
  if (!dir.empty()) RunCommand("rm -rf " + ShellQuote(dir));
}

}  // namespace velport::testing
