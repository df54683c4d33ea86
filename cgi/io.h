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

// As read(2) and write(2) of descriptor fd, errno set on failure. Bytes a
// write took for the request's output may still be held until
// end_output(); for its error stream they have gone on.
ssize_t read(int fd, char* buf, std::size_t n);
ssize_t write(int fd, const char* buf, std::size_t n);

// As isatty(3) of descriptor fd: a responder's request input is a stream
// of its connection and never a terminal, so it asks the kernel nothing.
bool terminal(int fd);

// Ends the request's output once the page has written all of it: what is
// still held on its way goes out, with the end of the response after it
// (for a responder, the closing records, in the same write as the last
// bytes). Returns 0, or the errno of what failed.
int end_output();

}  // namespace cgi::io
