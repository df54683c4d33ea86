// What a page reads of its request: meta-variables and the body.
//
// Every page takes its whole body off standard input before it writes its
// response (RFC 3875, sec. 4.2): a server that is still sending the body
// when the page exits, or that waits for the body to be taken before it
// reads the response, loses the response otherwise. A page reads what it
// shows of the body, and the response reads the rest (drain_body()) before
// its first byte goes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cgi {

// The value of the meta-variable name, as received; empty when it is absent.
std::string_view env(const char* name);

// The same as getenv(name): nullptr when absent. It looks at the first byte
// of an entry before anything else, where musl's getenv() calls strncmp()
// for every entry.
const char* variable(const char* name);

// Moves the entry of name to the front of the environment, so that the C
// library's own lookups of it (musl looks TZ up at every conversion to
// local time) stop at the first entry.
void put_first(const char* name);

// CONTENT_LENGTH as a byte count: decimal digits only, no sign or spaces.
// Anything else is no length at all. A count too large to hold saturates,
// since no body can be longer than what the server sends.
//   content_length("42") == 42, content_length("") and content_length("-1")
//   and content_length("4 2") are std::nullopt.
std::optional<std::uint64_t> content_length(std::string_view s);

// A body limit that stands for "up to the end of input".
inline constexpr std::uint64_t kToEnd = UINT64_MAX;

// How many bytes of standard input are the body: CONTENT_LENGTH when it is
// a number; without one (Apache passes a chunked body so), everything up to
// the end of input, unless standard input is a terminal, where a page run
// by hand must not wait for input that is not coming.
//   body_limit("42", false) == 42, body_limit("", false) == kToEnd,
//   body_limit("x", true) == 0, body_limit("42", true) == 42.
std::uint64_t body_limit(std::string_view content_length, bool terminal);

// Room for the first body line: 999 bytes and the C string end.
using LineBuffer = char[1000];

struct BodyLine {
  std::string_view text;  // as read, NUL bytes included
  bool cut;               // the line went on past the 999 bytes read
};

// Reads the first line of a body of limit bytes from fd: at most 999 bytes,
// never more than limit, up to and including the first line feed, or up to
// the end of the body. Then reads and discards the rest of the body. A body
// that is empty, missing or unreadable gives an empty line.
//   body "x=1\ny=2" gives {"x=1\n", false}; limit 2 gives {"x=", false};
//   1200 bytes without a line feed give their first 999 and cut.
BodyLine read_body_line(int fd, std::uint64_t limit, LineBuffer& buf);

// Reads the next piece of a body from fd, at most room bytes into buf and
// never more than left, which counts down unless it is kToEnd. Returns the
// bytes read; 0 at the end of the body, or when it could not be read.
std::size_t read_body(int fd, std::uint64_t& left, char* buf, std::size_t room);

// Reads and discards a body of limit bytes from fd.
void discard_body(int fd, std::uint64_t limit);

// The first line of the request's body as the body pages show it: the text
// ends at its first NUL byte, as a C string would.
//   body "a\0b" gives "a".
std::string_view body_line();

// The first line of the request's body, NUL bytes and all.
BodyLine raw_body_line();

// Reads and discards what the page has not read of the request's body, up
// to CONTENT_LENGTH or the end of input, and starts the next request's
// count. What the functions above took of standard input, fd 0, is the
// body's: a line and the rest, a discarded body, or read_body()'s pieces.
// The response calls it once per request, before its first write
// (response.h); no page needs to. Returns whether the request is a HEAD
// (REQUEST_METHOD exactly "HEAD"), whose answer is its header block alone:
// one look through the environment finds both.
bool drain_body();

}  // namespace cgi
