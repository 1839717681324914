/*
 * Runs Chromium as a child process on one page and, on Stop or destruction, ends it and collects
 * what it wrote.
 */
#include "support/headless_chromium.h"

#include <csignal>

#include <chrono>

#include "support/shell.h"

namespace velport::testing {

std::string HeadlessChromium::Path() {
  // The shell's output ends in a newline, which would otherwise become part of the program name.
  std::string path = Shell("command -v chromium");
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return path;
}

HeadlessChromium::HeadlessChromium(const std::string& url, const std::string& profileDir)
    : process_({Path(), "--headless=new", "--no-sandbox", "--ignore-certificate-errors", "--disable-gpu",
                "--no-first-run", "--user-data-dir=" + profileDir, url}) {}

HeadlessChromium::~HeadlessChromium() { (void)Stop(); }

std::string HeadlessChromium::Stop() {
  // The destructor calls Stop too, so a second call returns empty.
  if (stopped_) return {};
  stopped_ = true;
  // SIGTERM lets the browser end its own helper processes.
  process_.Kill(SIGTERM);
  (void)process_.Wait(std::chrono::seconds(20));
  return process_.ReadAll(std::chrono::seconds(1));
}

}  // namespace velport::testing
