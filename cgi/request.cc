#include "cgi/request.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "cgi/io.h"

namespace cgi {

namespace {

// The first entry of the environment that is "name=...", or nullptr.
char** entry(const char* name) {
  const char first = name[0];
  for (char** e = environ; e && *e; ++e) {
    const char* s = *e;
    if (s[0] != first) continue;
    std::size_t i = 1;
    while (name[i] != '\0' && s[i] == name[i]) ++i;
    if (name[i] == '\0' && s[i] == '=') return e;
  }
  return nullptr;
}

}  // namespace

const char* variable(const char* name) {
  if (name[0] == '\0') return nullptr;
  char** e = entry(name);
  return e ? *e + std::strlen(name) + 1 : nullptr;
}

std::string_view env(const char* name) {
  const char* v = variable(name);
  return v ? std::string_view(v) : std::string_view();
}

void put_first(const char* name) {
  if (name[0] == '\0') return;
  if (char** e = entry(name)) std::swap(*e, environ[0]);
}

std::optional<std::uint64_t> content_length(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 19 digits cannot pass kMax: only a longer number is checked for it.
  constexpr std::size_t kSafe = std::numeric_limits<std::uint64_t>::digits10;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    n = i >= kSafe && n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  return n;
}

std::uint64_t body_limit(std::string_view length, bool terminal) {
  if (std::optional<std::uint64_t> n = content_length(length)) return *n;
  return terminal ? 0 : kToEnd;
}

namespace {

// What this request's body, standard input, has given so far, so that
// drain_body() reads only the rest.
struct Taken {
  std::uint64_t bytes = 0;
  bool all = false;  // up to its limit or its end
};
Taken taken;

// read(2) of at most max bytes that retries on EINTR; an error counts as
// the end of input.
std::size_t read_some(int fd, char* p, std::uint64_t max, std::size_t room) {
  std::size_t n = max < room ? static_cast<std::size_t>(max) : room;
  if (n == 0) return 0;
  for (;;) {
    ssize_t got = io::read(fd, p, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

// Reads and discards up to left bytes of fd, or up to its end. Returns the
// first byte it read, or -1 when there was none.
int skip(int fd, std::uint64_t left) {
  static char sink[1 << 16];
  int first = -1;
  while (left > 0) {
    std::size_t got = read_some(fd, sink, left, sizeof sink);
    if (got == 0) break;
    if (first < 0) first = static_cast<unsigned char>(sink[0]);
    if (left != kToEnd) left -= got;
  }
  return first;
}

// Whether the entry s, whose first byte is name's, is "name=...": compared
// a byte at a time in unrolled code against the constant name, which stops
// at the entry's end, as the name holds no NUL. An entry with the name's
// first byte often shares more (REQUEST_URI, CONTENT_TYPE).
template <std::size_t N>
[[gnu::always_inline]] inline bool named(const char* s, const char (&name)[N]) {
#pragma GCC unroll 32
  for (std::size_t i = 1; i < N - 1; ++i)
    if (s[i] != name[i]) return false;
  return s[N - 1] == '=';
}

// The two variables every request's reading and answering need (the
// body's length, and whether the method is HEAD), found in one pass over
// the environment the first time either is asked for. drain_body() ends
// the request and forgets them.
struct Meta {
  bool found = false;
  const char* length = nullptr;
  const char* method = nullptr;
};
Meta meta;

const Meta& request_meta() {
  if (meta.found) return meta;
  static constexpr char kLength[] = "CONTENT_LENGTH";
  static constexpr char kMethod[] = "REQUEST_METHOD";
  meta.found = true;
  for (char** e = environ; e && *e; ++e) {
    const char* s = *e;
    if (s[0] == 'C') {
      if (meta.length || !named(s, kLength)) continue;
      meta.length = s + sizeof kLength;
    } else if (s[0] == 'R') {
      if (meta.method || !named(s, kMethod)) continue;
      meta.method = s + sizeof kMethod;
    } else {
      continue;
    }
    if (meta.length && meta.method) break;
  }
  return meta;
}

// Asks whether standard input is a terminal only when it matters.
std::uint64_t limit_of_request() {
  const char* v = request_meta().length;
  std::string_view length = v ? v : "";
  return body_limit(length, !content_length(length) && io::terminal(0));
}

}  // namespace

BodyLine read_body_line(int fd, std::uint64_t limit, LineBuffer& buf) {
  constexpr std::size_t kLine = sizeof buf - 1;
  std::size_t n = 0;    // bytes read into buf
  std::size_t end = 0;  // the line's length once it is known
  for (;;) {
    std::size_t got = read_some(fd, buf + n, limit - n, kLine - n);
    const void* lf = std::memchr(buf + n, '\n', got);
    n += got;
    if (lf) {
      end = static_cast<std::size_t>(static_cast<const char*>(lf) - buf) + 1;
      break;
    }
    if (got == 0) {  // the end of the body, or the buffer is full
      end = n;
      break;
    }
  }
  // The line filled the buffer; it goes on unless the body ends here or a
  // line feed comes next.
  const bool full = end == kLine && buf[end - 1] != '\n';
  const int next = skip(fd, limit == kToEnd ? kToEnd : limit - n);
  if (fd == 0) taken.all = true;
  return {{buf, end}, full && next >= 0 && next != '\n'};
}

std::size_t read_body(int fd, std::uint64_t& left, char* buf,
                      std::size_t room) {
  std::size_t got = read_some(fd, buf, left, room);
  if (left != kToEnd) left -= got;
  if (fd == 0) {
    taken.bytes += got;
    if (got == 0 || left == 0) taken.all = true;
  }
  return got;
}

void discard_body(int fd, std::uint64_t limit) {
  skip(fd, limit);
  if (fd == 0) taken.all = true;
}

std::string_view body_line() {
  std::string_view text = raw_body_line().text;
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (!nul) return text;
  return {text.data(), static_cast<std::size_t>(static_cast<const char*>(nul) -
                                                text.data())};
}

BodyLine raw_body_line() {
  static LineBuffer buf;
  return read_body_line(0, limit_of_request(), buf);
}

bool drain_body() {
  if (!taken.all) {
    const std::uint64_t limit = limit_of_request();
    skip(0, limit == kToEnd ? kToEnd : limit - std::min(limit, taken.bytes));
  }
  const char* m = request_meta().method;
  taken = {};
  meta = {};
  return m && m[0] == 'H' && m[1] == 'E' && m[2] == 'A' && m[3] == 'D' &&
         m[4] == '\0';
}

}  // namespace cgi
