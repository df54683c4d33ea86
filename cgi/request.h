// What a page reads of its request: meta-variables and the first body line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cgi {

// The value of the meta-variable name, as received; empty when it is absent.
std::string_view env(const char* name);

// CONTENT_LENGTH as a byte count: decimal digits only, no sign or spaces.
// Anything else is no length at all. A count too large to hold saturates,
// since no body can be longer than what the server sends.
//   content_length("42") == 42, content_length("") and content_length("-1")
//   and content_length("4 2") are std::nullopt.
std::optional<std::uint64_t> content_length(std::string_view s);

// Room for the first body line: 999 bytes and the C string end.
using LineBuffer = char[1000];

// Reads the first line of the body from fd, as one line read into a
// 1000-byte buffer does: at most 999 bytes, up to and including the first
// line feed, or up to the end of input. The text ends at the first NUL byte
// in it. A body that is empty, missing or unreadable gives "".
//
// Then reads and discards the rest of the body, up to length bytes read in
// all (nothing when length is std::nullopt): a server that streams the body
// into the pipe while the page runs fails the request when the page exits
// without reading it.
//   body "x=1\ny=2" gives "x=1\n"; body "a\0b" gives "a".
std::string_view read_body_line(int fd, std::optional<std::uint64_t> length,
                                LineBuffer& buf);

// read_body_line() on standard input with the request's CONTENT_LENGTH.
std::string_view body_line();

}  // namespace cgi
