#include "cgi/response.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "cgi/bytes.h"
#include "cgi/escape.h"
#include "cgi/io.h"
#include "cgi/request.h"

namespace cgi {

namespace {

// The output's buffer: 64 KiB, so that most answers leave in one write,
// or as the build sets it (cgi/CMakeLists.txt: less for the CGI programs
// on musl, where each page of buffer that an answer fills costs a fault).
// The diagnostics' buffer is 64 KiB in every build: it is touched only
// when there are any.
#ifdef CGI_OUTPUT_BUFFER
constexpr std::size_t kBuffer = CGI_OUTPUT_BUFFER;
#else
constexpr std::size_t kBuffer = 1 << 16;
#endif
constexpr std::size_t kErrBuffer = 1 << 16;

// Whether the rest of this request's body is still to be read, which the
// response does before its first write (request.h). Initialized data, on
// the page of the streams, which a write touches anyway: a zeroed page
// read first and written next would cost two faults, not one.
bool body_pending = true;

// A response to HEAD is its header block alone (RFC 3875, sec. 4.3.3): the
// page writes it whole and the output cuts it after the empty line that
// ends the header block. Decided once per request, before its first write.
bool head_only = false;

void take_body() {
  if (!body_pending) return;
  body_pending = false;
  head_only = drain_body();
}

// Where the header block stands in the bytes of a HEAD's response sent so
// far: at the start of a line, after a carriage return there, within a
// line, or past its empty line, after which nothing goes out.
enum class Header : unsigned char { kLineStart, kReturn, kLine, kEnded };
Header header = Header::kLineStart;

// How many of the n bytes at p belong to the header block.
std::size_t header_part(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (header == Header::kEnded) return i;
    const char c = p[i];
    if (c == '\n')
      header = header == Header::kLine ? Header::kLineStart : Header::kEnded;
    else if (c == '\r' && header == Header::kLineStart)
      header = Header::kReturn;
    else
      header = Header::kLine;
  }
  return n;
}

struct Bytes16 {
  char b[16];
};

// Copies n bytes, n not known until now, with moves that may overlap: a
// call of memcpy costs more than the copy of a short piece, and most are.
void copy(char* to, const char* from, std::size_t n) {
  if (n >= 16) {
    if (n > 64) {
      std::memcpy(to, from, n);
      return;
    }
    // Up to 64 bytes as moves of 16, which overlap for fewer.
    store(to, load<Bytes16>(from));
    store(to + n - 16, load<Bytes16>(from + n - 16));
    if (n > 32) {
      store(to + 16, load<Bytes16>(from + 16));
      store(to + n - 32, load<Bytes16>(from + n - 32));
    }
  } else if (n >= 8) {
    store(to, load<std::uint64_t>(from));
    store(to + n - 8, load<std::uint64_t>(from + n - 8));
  } else if (n >= 4) {
    store(to, load<std::uint32_t>(from));
    store(to + n - 4, load<std::uint32_t>(from + n - 4));
  } else if (n != 0) {  // an empty piece may have no bytes at all
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

std::size_t left(const detail::Room& r) {
  return static_cast<std::size_t>(r.limit + detail::kSlack - r.at);
}

// One output stream: a buffer in front of a file descriptor that keeps the
// errno of its first failed write. The buffer and its free room are apart
// from the stream, so that both streams are constant-initialized (no
// start-up code) and stand beside the C library's few variables, one page
// that a CGI program's start touches anyway, rather than each on a page of
// its own.
#ifdef CGI_OUTPUT_BUFFER
void grow(char*& begin, detail::Room& room);
#endif

struct Stream {
  int fd;
  char* begin;
  detail::Room& room;
  bool response;  // the request's output, cut after its header for HEAD
  int error = 0;

  [[gnu::noinline]] void flush() {
    const char* p = begin;
    std::size_t left = static_cast<std::size_t>(room.at - begin);
    room.at = begin;
    if (error) return;
    if (head_only && response) [[unlikely]]
      left = header_part(p, left);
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

  // Empties the buffer: the body is read first, as for every write.
  [[gnu::noinline]] void drain() {
    take_body();
    flush();
#ifdef CGI_OUTPUT_BUFFER
    if (response) grow(begin, room);
#endif
  }

  [[gnu::noinline]] void put_long(std::string_view s) {
#ifdef CGI_OUTPUT_BUFFER
    // Within kSlack of the small buffer's end, the inline put() of every
    // piece comes here: the buffer goes out now, so that the pieces after
    // this need not. (Elsewhere an answer that fits leaves in one write.)
    if (room.at >= room.limit) drain();
#endif
    while (!s.empty()) {
      if (left(room) == 0) drain();
      std::size_t n = std::min(s.size(), left(room));
      std::memcpy(room.at, s.data(), n);
      room.at += n;
      s.remove_prefix(n);
    }
  }
};

// One object, the output's buffer first, so that the start of a response
// shares the page of the small variables before it (cmake/musl.cmake)
// whatever else the program links. Next, in the musl programs, the first
// blocks of their arena (musl_runtime.cc), as many bytes as the build sets,
// so that the few KiB a request page allocates share the output's pages.
struct Buffers {
  char out[kBuffer];
#ifdef CGI_FIRST_BLOCKS
  alignas(16) char blocks[CGI_FIRST_BLOCKS];
#endif
  char err[kErrBuffer];
#ifdef CGI_OUTPUT_BUFFER
  char large[1 << 16];
#endif
} buffers;
detail::Room err_room = {buffers.err,
                         buffers.err + kErrBuffer - detail::kSlack};
constinit Stream out{1, buffers.out, detail::room, true};
constinit Stream err{2, buffers.err, err_room, false};

#ifdef CGI_OUTPUT_BUFFER
// An answer that the small buffer sent kSmallWrites times is a large one:
// the rest goes out 64 KiB at a time, from a buffer of its own, in as few
// writes as the 64 KiB buffer of the other builds. (The programs of this
// build answer one request each, serve_cgi.cc: nothing to set back.)
constexpr int kSmallWrites = 4;
int small_writes = 0;

void grow(char*& begin, detail::Room& room) {
  if (small_writes == kSmallWrites || ++small_writes < kSmallWrites) return;
  begin = buffers.large;
  room = {buffers.large, buffers.large + sizeof buffers.large - detail::kSlack};
}
#endif

// Writes s at the free room, which holds it.
void put_in_room(detail::Room& r, std::string_view s) {
  char* to = r.at;
  r.at += s.size();  // before the copy, which could change it
  copy(to, s.data(), s.size());
}

// Escapes s straight into the buffer, as much of it at a time as has room
// there escaped at its longest. A text escape's part ends where a character
// begins, so that no character is split between parts: end(s, n) is that
// end, at most n.
template <class Escape, class End>
[[gnu::noinline]] void put_escaped_long(std::string_view s, Escape escape,
                                        End end) {
  for (;;) {
    const std::size_t fits = left(detail::room) / kEscapedMost;
    if (s.size() <= fits) {
      detail::room.at = escape(s, detail::room.at);
      return;
    }
    const std::size_t n = end(s, fits);
    if (n == 0) {
      out.drain();
      continue;
    }
    detail::room.at = escape(std::string_view(s.data(), n), detail::room.at);
    s.remove_prefix(n);
  }
}

std::size_t anywhere(std::string_view, std::size_t n) { return n; }

// n, or the start of the character that a cut at n would split: the last
// byte before n that is not a continuation byte, up to three back, when it
// leads a sequence longer than the bytes from it to n. Anywhere else a
// cut splits nothing, as a byte that no lead claims stands alone.
std::size_t character_end(std::string_view s, std::size_t n) {
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto c = static_cast<unsigned char>(s[n - k]);
    if ((c & 0xc0) == 0x80) continue;
    const std::size_t size = c >= 0xf0 && c <= 0xf4   ? 4
                             : c >= 0xe0 && c < 0xf0 ? 3
                             : c >= 0xc2 && c < 0xe0 ? 2
                                                     : 1;
    return size > k ? n - k : n;
  }
  return n;
}

}  // namespace

namespace detail {

// At the start of a page: the first of the small variables (response.cc
// is the first object a program links, and the pages have none of their
// own), so that the small variables and the start of the output, the
// first of the large arrays (cmake/musl.cmake), share that page whatever
// the size of the code before it.
alignas(4096) constinit Room room = {buffers.out,
                                     buffers.out + kBuffer - kSlack};

#ifdef CGI_FIRST_BLOCKS
extern char* const first_blocks;
extern const std::size_t first_blocks_size;
constinit char* const first_blocks = buffers.blocks;
constinit const std::size_t first_blocks_size = sizeof buffers.blocks;
#endif

// The pieces whose size the page does not know: most are short and fit.
void put(std::string_view s) {
  // Short of the limit, kSlack bytes have room.
  if (room.at < room.limit && (s.size() <= kSlack || s.size() <= left(room)))
      [[likely]]
    return put_in_room(room, s);
  out.put_long(s);
}

// The escapes' fast paths are in escape.cc, beside the escapes they inline.
void put_html_long(std::string_view s) {
  put_escaped_long(s, escape_html, anywhere);
}

void put_json_long(std::string_view s) {
  put_escaped_long(s, escape_json, anywhere);
}

bool put_json_text_long(std::string_view s) {
  bool valid = true;
  put_escaped_long(
      s, [&](std::string_view part, char* to) {
        return escape_json_text(part, to, valid);
      },
      character_end);
  return valid;
}

}  // namespace detail

void put_base64(std::string_view s) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto byte = [&](std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
  };
  for (std::size_t i = 0; i < s.size(); i += 3) {
    if (left(detail::room) < 4) out.drain();
    char* group = detail::room.at;
    const unsigned bits = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    group[0] = kDigits[bits >> 18 & 63];
    group[1] = kDigits[bits >> 12 & 63];
    group[2] = i + 1 < s.size() ? kDigits[bits >> 6 & 63] : '=';
    group[3] = i + 2 < s.size() ? kDigits[bits & 63] : '=';
    detail::room.at += 4;
  }
}

void put_decimal(std::uint64_t n) {
  // One digit, as most counts of rows are.
  if (n < 10 && detail::room.at < detail::room.limit) [[likely]] {
    *detail::room.at++ = static_cast<char>('0' + n);
    return;
  }
  char digits[20];  // 2^64 - 1 has 20
  char* const end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  const std::string_view s(p, static_cast<std::size_t>(end - p));
  if (detail::room.at < detail::room.limit) [[likely]]
    return put_in_room(detail::room, s);
  out.put_long(s);
}

void put_spaces(std::size_t n) {
  while (n > 0) {
    if (left(detail::room) == 0) out.drain();
    const std::size_t k = std::min(n, left(detail::room));
    std::memset(detail::room.at, ' ', k);
    detail::room.at += k;
    n -= k;
  }
}

void log(std::string_view s) {
  if (s.size() <= left(err_room)) return put_in_room(err_room, s);
  err.put_long(s);
}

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
    log(name);
    log(": write error: ");
    log(std::strerror(error));
    log("\n");
    err.flush();
    err.error = 0;
  }
  body_pending = true;
  head_only = false;
  header = Header::kLineStart;
  return error ? 1 : 0;
}

}  // namespace cgi
