#include "cgi/response.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "cgi/escape.h"
#include "cgi/io.h"
#include "cgi/request.h"
#include "cgi/utf8.h"

namespace cgi {

namespace {

constexpr std::size_t kBuffer = 1 << 16;

// Whether the rest of this request's body is still to be read, which the
// response does before its first write (request.h). Initialized data, on
// the page of the streams, which a write touches anyway: a zeroed page
// read first and written next would cost two faults, not one.
bool body_pending = true;

void take_body() {
  if (!body_pending) return;
  body_pending = false;
  drain_body();
}

// One output stream: a buffer in front of a file descriptor that keeps the
// errno of its first failed write. The buffer is apart from the stream, so
// that both streams are constant-initialized (no start-up code) and stand
// beside the C library's few variables, one page that a CGI program's start
// touches anyway, rather than each on a page of its own.
struct Stream {
  constexpr Stream(int f, char* b) : fd(f), buf(b) {}

  int fd;
  int error = 0;
  std::size_t used = 0;
  char* buf;

  void flush() {
    const char* p = buf;
    std::size_t left = used;
    used = 0;
    if (error) return;
    static bool quiet = false;
    if (!quiet) {
      std::signal(SIGPIPE, SIG_IGN);
      quiet = true;
    }
    while (left > 0) {
      ssize_t n = io::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that takes nothing would take nothing again.
        error = n < 0 ? errno : EIO;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // Most pieces are short and fit: one copy, no loop, no call.
  void put(std::string_view s) {
    if (s.size() <= kBuffer - used) [[likely]] {
      copy(buf + used, s.data(), s.size());
      used += s.size();
      return;
    }
    put_long(s);
  }

  // Copies n bytes. Most pieces are short: up to 32 bytes go as
  // overlapping 8-byte moves, since a call of memcpy costs more than such
  // a copy.
  static void copy(char* to, const char* from, std::size_t n) {
    auto move8 = [](char* t, const char* f) {
      std::uint64_t w;
      std::memcpy(&w, f, 8);
      std::memcpy(t, &w, 8);
    };
    if (n >= 16 && n <= 32) {
      move8(to, from);
      move8(to + 8, from + 8);
      move8(to + n - 16, from + n - 16);
      move8(to + n - 8, from + n - 8);
    } else if (n >= 8 && n < 16) {
      move8(to, from);
      move8(to + n - 8, from + n - 8);
    } else if (n != 0) {  // an empty piece may have no bytes at all
      std::memcpy(to, from, n);
    }
  }

  [[gnu::noinline]] void put_long(std::string_view s) {
    while (!s.empty()) {
      if (used == kBuffer) {
        take_body();
        flush();
      }
      std::size_t n = std::min(s.size(), kBuffer - used);
      std::memcpy(buf + used, s.data(), n);
      used += n;
      s.remove_prefix(n);
    }
  }
};

// One array, the output's buffer first, so that the start of a response
// shares the page of the small variables before it (cmake/musl.cmake)
// whatever else the program links.
char buffers[2][kBuffer];
constinit Stream out(1, buffers[0]);
constinit Stream err(2, buffers[1]);

}  // namespace

void put(std::string_view s) { out.put(s); }

void put_html(std::string_view s) {
  escape<html_entity>(s, [](std::string_view p) { out.put(p); });
}

void put_json(std::string_view s) {
  escape<json_entity>(s, [](std::string_view p) { out.put(p); });
}

bool put_json_text(std::string_view s) {
  bool valid = true;
  while (!s.empty()) {
    // The longest run that is well-formed goes out escaped in one piece.
    std::size_t run = 0;
    Utf8 u{0, true};
    while (run < s.size()) {
      if (static_cast<unsigned char>(s[run]) < 0x80) {
        ++run;
        continue;
      }
      u = utf8_at(s.substr(run));
      if (!u.valid) break;
      run += u.size;
    }
    put_json(s.substr(0, run));
    s.remove_prefix(run);
    if (s.empty()) break;
    valid = false;
    out.put("\xef\xbf\xbd");
    s.remove_prefix(u.size);
  }
  return valid;
}

void put_base64(std::string_view s) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto byte = [&](std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
  };
  char group[4];
  for (std::size_t i = 0; i < s.size(); i += 3) {
    const unsigned bits = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    group[0] = kDigits[bits >> 18 & 63];
    group[1] = kDigits[bits >> 12 & 63];
    group[2] = i + 1 < s.size() ? kDigits[bits >> 6 & 63] : '=';
    group[3] = i + 2 < s.size() ? kDigits[bits & 63] : '=';
    out.put(std::string_view(group, 4));
  }
}

void put_spaces(std::size_t n) {
  // An array, not a view: a view's pointer would be data to relocate, on a
  // page of its own.
  static constexpr char kSpaces[] = "        ";
  constexpr std::size_t k = sizeof kSpaces - 1;
  for (; n > k; n -= k) out.put(std::string_view(kSpaces, k));
  out.put(std::string_view(kSpaces, n));
}

void log(std::string_view s) { err.put(s); }

int finish(const char* name) {
  take_body();
  out.flush();
  err.flush();
  const int ended = io::end_output();
  const int error = out.error ? out.error : ended;
  // What follows belongs to the next request, if there is one.
  out.error = 0;
  err.error = 0;
  if (error) {
    err.put(name);
    err.put(": write error: ");
    err.put(std::strerror(error));
    err.put("\n");
    err.flush();
    err.error = 0;
  }
  body_pending = true;
  return error ? 1 : 0;
}

}  // namespace cgi
