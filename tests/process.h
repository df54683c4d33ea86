// Runs one page as a real process, the way a CGI server does: an environment
// built from nothing, the body on standard input, and every byte of standard
// output and standard error kept.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace test {

// Where the page's standard output goes.
enum class Sink {
  kCapture,     // a file the test reads back
  kFull,        // /dev/full: every write fails with ENOSPC
  kClosedPipe,  // a pipe whose reader is gone: EPIPE
  kClosed,      // no descriptor 1 at all: EBADF
};

// What the page's standard input is.
enum class Source {
  kFile,      // a file holding the body: its end is the end of input
  kOpenPipe,  // a pipe holding the body whose writer stays until the page ends
  kTerminal,  // a terminal nobody types into
  kClosed,    // no descriptor 0 at all
};

struct Request {
  std::vector<std::string> env;  // entries "NAME=value", exactly as given
  std::string body;              // standard input
  Source source = Source::kFile;
  Sink sink = Sink::kCapture;
  bool measure = false;  // take the page's peak resident set
};

struct Response {
  std::string out;
  std::string err;
  int status = -1;     // exit status, or -1 when a signal ended the page
  int signal = 0;      // that signal
  long consumed = -1;  // how many body bytes the page read (not on a terminal)
  long peak_kib = -1;  // its largest resident set in KiB, when measured
};

// Runs the page program (a path) and waits for it. A page that runs longer
// than a few seconds is killed by SIGALRM, so a hang fails the test. A
// measured page is started through peak_rss (peak_rss.cc), which takes its
// rusage.
Response run(const std::string& program, const Request& req);

// PAGES_DIR/NAME.cgi, the built page.
std::string page(const std::string& name);

// The bytes of a file; the test fails when it cannot be read.
std::string read_file(const std::string& path);

// How many times what occurs in s, without overlaps.
std::size_t count(const std::string& s, const std::string& what);

// A readable account of where two byte strings first differ: the offset and
// both sides around it, with tabs, CRs, line feeds and other control bytes
// made visible. Empty when they are equal.
std::string difference(const std::string& want, const std::string& got);

// The time in whole seconds as the pages read it (CLOCK_REALTIME). glibc's
// time() reads a coarser clock, which can lag it by a tick and more: a
// window taken with it may end before the second a page showed.
std::time_t realtime();

// The date text as asctime(3) writes it, without its line feed, for UTC
// time t shifted by offset seconds, made with strftime in the C locale.
std::string asctime_at(std::time_t t, long offset);

}  // namespace test
