#include "cgi/request.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace cgi {

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

std::optional<std::uint64_t> content_length(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  return n;
}

namespace {

// read(2) that retries on EINTR; an error counts as the end of input.
std::size_t read_some(int fd, char* p, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, p, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

}  // namespace

std::string_view read_body_line(int fd, std::optional<std::uint64_t> length,
                                LineBuffer& buf) {
  constexpr std::size_t kLine = sizeof buf - 1;
  std::size_t n = 0;
  std::size_t end = 0;  // the line's length once it is known
  for (;;) {
    std::size_t got = read_some(fd, buf + n, kLine - n);
    const void* lf = std::memchr(buf + n, '\n', got);
    n += got;
    if (lf) {
      end = static_cast<std::size_t>(static_cast<const char*>(lf) - buf) + 1;
      break;
    }
    if (got == 0 || n == kLine) {
      end = n;
      break;
    }
  }
  // The bytes read past the line feed count towards the drain.
  std::uint64_t read = n;
  if (length && read < *length) {
    static char sink[1 << 16];
    while (read < *length) {
      std::uint64_t want = *length - read;
      std::size_t got = read_some(
          fd, sink,
          want < sizeof sink ? static_cast<std::size_t>(want) : sizeof sink);
      if (got == 0) break;
      read += got;
    }
  }
  const void* nul = std::memchr(buf, '\0', end);
  if (nul) end = static_cast<std::size_t>(static_cast<const char*>(nul) - buf);
  return {buf, end};
}

std::string_view body_line() {
  static LineBuffer buf;
  return read_body_line(0, content_length(env("CONTENT_LENGTH")), buf);
}

}  // namespace cgi
