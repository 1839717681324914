// Debian's Chromium, headless, as a test's client: it loads one page and
// runs it until the object goes (SIGTERM, then a bounded wait). A page
// tells the test how it went by loading a URL of the test's server.
#pragma once

#include <string>

#include "support/process.h"

namespace velport::testing {

class HeadlessChromium {
 public:
  // The browser's path, or empty where Chromium is not installed.
  static std::string Path();

  // Opens `url` with a profile in `profileDir`; TLS certificates are not
  // checked (the tests' own are self-signed).
  HeadlessChromium(const std::string& url, const std::string& profileDir);
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Ends the browser; what it wrote to standard error.
  std::string Stop();

 private:
  ChildProcess process_;
  bool stopped_ = false;
};

}  // namespace velport::testing
