// A CGI program: the request is the process's own.
#include <unistd.h>

#include "cgi/io.h"
#include "cgi/serve.h"

namespace cgi {

namespace io {

ssize_t read(int fd, char* buf, std::size_t n) { return ::read(fd, buf, n); }

ssize_t write(int fd, const char* buf, std::size_t n) {
  return ::write(fd, buf, n);
}

bool terminal(int fd) { return ::isatty(fd) == 1; }

int end_output() { return 0; }

}  // namespace io

int serve(int, char**, Page* page, Start* start) {
  if (start) start();
  return page();
}

}  // namespace cgi
