// Checked, buffered output of a CGI response.
//
// A page writes its whole response through put() and its kin, top to bottom,
// and returns finish() from main. The bytes collect in a buffer that goes to
// standard output with write(2) when it is full and at the end; most pages
// leave in one write. Before the first write, what the page did not read of
// its request's body is read (request.h's drain_body()). The first failed
// write is remembered and everything after it dropped, and finish() reports
// it: a response that did not get out whole never ends in exit status 0.
// SIGPIPE is ignored from the first write on, so that a reader that went
// away is an ordinary write error. The answer to a HEAD request
// (REQUEST_METHOD exactly "HEAD") is its header block alone, through the
// empty line that ends it: the page writes as for GET, and the rest is
// not sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace cgi {

// Writes s as it is:          put("<hr/>\n")
inline void put(std::string_view s);

// A string literal as a template argument, for the put() below.
template <std::size_t N>
struct Literal {
  char s[N];
  static constexpr std::size_t size = N - 1;
  constexpr Literal(const char (&t)[N]) {
    for (std::size_t i = 0; i < N; ++i) s[i] = t[i];
  }
};

// Writes literals one after another as one piece, joined when compiled,
// such as a name with the constant text around it:
//                             put<"<td>", "MUST", "</td>">() writes <td>MUST</td>
template <Literal... T>
void put();

// Writes s HTML-escaped:      put_html("a<b") writes a&lt;b
void put_html(std::string_view s);

// Writes s escaped for the inside of a JSON string:
//                             put_json("a\"b") writes a\"b (with the backslash)
void put_json(std::string_view s);

// Writes s escaped for the inside of a JSON string, with every ill-formed
// UTF-8 sequence (see utf8.h) replaced by U+FFFD, so that the document is
// well-formed whatever the bytes, and says whether s was UTF-8 as it is:
//                             put_json_text("a\xffb") writes a\xef\xbf\xbdb
//                             and returns false
bool put_json_text(std::string_view s);

// Writes s in base64 (RFC 4648, sec. 4, with padding):
//                             put_base64("ab") writes YWI=
void put_base64(std::string_view s);

// Writes n in decimal:        put_decimal(1024) writes 1024
void put_decimal(std::uint64_t n);

// Writes n spaces.
void put_spaces(std::size_t n);

// Writes s to standard error, for the server's error log. Diagnostics are
// buffered too and go out at finish() at the latest; a failure to write them
// does not fail the response.
void log(std::string_view s);

// Sends what is left and returns the exit status: 0 when every byte of the
// response reached standard output, otherwise 1 after one line
// "NAME: write error: REASON" on standard error.
int finish(const char* name);

// put() is inline so that a piece whose size is known where it is written,
// such as a literal, is copied there by a few moves, after one comparison;
// response.cc has the rest.
namespace detail {
// Below limit, the output buffer has more than kSlack bytes free.
inline constexpr std::size_t kSlack = 256;
struct Room {
  char* at;     // the output buffer's first free byte
  char* limit;  // its end less kSlack
};
extern Room room;
void put(std::string_view s);
// The escapes of values that may not fit the buffer's room at once.
void put_html_long(std::string_view s);
void put_json_long(std::string_view s);
bool put_json_text_long(std::string_view s);
// The literals T one after another, for put<T...>().
template <Literal... T>
struct Joined {
  static constexpr std::size_t size = (T.size + ...);
  static constexpr std::array<char, size + 1> text = [] {
    std::array<char, size + 1> a{};
    std::size_t at = 0;
    auto add = [&](const auto& t) {
      for (std::size_t i = 0; i < t.size; ++i) a[at++] = t.s[i];
    };
    (add(T), ...);
    return a;
  }();
};
}  // namespace detail

inline void put(std::string_view s) {
  const std::size_t n = s.size();
  char* const to = detail::room.at;
  if (__builtin_constant_p(n) &&
      (n <= detail::kSlack ? to < detail::room.limit
                           : n <= static_cast<std::size_t>(
                                      detail::room.limit + detail::kSlack - to)))
      [[likely]] {
    detail::room.at = to + n;
    std::memcpy(to, s.data(), n);
    return;
  }
  detail::put(s);
}

template <Literal... T>
[[gnu::always_inline]] inline void put() {
  using J = detail::Joined<T...>;
  put(std::string_view(J::text.data(), J::size));
}

}  // namespace cgi
