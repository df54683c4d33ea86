// The library's way to its request's standard input, output and error.
//
// A CGI program has them as file descriptors 0, 1 and 2. A FastCGI
// responder has them as streams of its request's connection instead, and
// its descriptors 0 to 2 mean something else (0 is the listening socket).
// Everything the library reads or writes for a request goes through here;
// any other descriptor is read and written as it is.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace cgi::io {

// As read(2) and write(2) of descriptor fd, errno set on failure. A write
// that returns has handed its bytes on: to the kernel, or onward to the
// server.
ssize_t read(int fd, char* buf, std::size_t n);
ssize_t write(int fd, const char* buf, std::size_t n);

}  // namespace cgi::io
