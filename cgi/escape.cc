#include "cgi/escape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cgi/bytes.h"
#include "cgi/response.h"
#include "cgi/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cgi {

namespace {

// Writes e, 2 to 6 bytes, as two moves that may overlap, or c when e is
// empty (c is no stop).
char* put_entity(char* out, std::string_view e, char c) {
  const std::size_t n = e.size();
  if (n == 0) {
    *out = c;
  } else if (n >= 4) {
    store(out, load<std::uint32_t>(e.data()));
    store(out + n - 4, load<std::uint32_t>(e.data() + n - 4));
  } else {
    store(out, load<std::uint16_t>(e.data()));
    store(out + n - 2, load<std::uint16_t>(e.data() + n - 2));
  }
  return out + std::max<std::size_t>(n, 1);
}

// What each kind of escaping stops at, and what it writes there. stops(c)
// for one byte; on SSE2, stops(v) for 16 at a time, as a bit mask. stop()
// writes the escape of what begins at p and moves p past it.
struct Html {
  static bool stops(unsigned char c) { return !html_entity(c).empty(); }
#if defined(__SSE2__)
  static unsigned stops(__m128i v) {
    // & and ' differ in their last bit, < and > in their second.
    auto is = [](__m128i x, char c) {
      return _mm_cmpeq_epi8(x, _mm_set1_epi8(c));
    };
    const __m128i amp_quote = is(_mm_or_si128(v, _mm_set1_epi8(1)), '\'');
    const __m128i angle = is(_mm_or_si128(v, _mm_set1_epi8(2)), '>');
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(amp_quote, angle), is(v, '"'))));
  }
#endif
  static char* stop(char* out, const char*& p, const char*, bool&) {
    const char c = *p++;
    return put_entity(out, html_entity(static_cast<unsigned char>(c)), c);
  }
};

struct Json {
  static bool stops(unsigned char c) { return !json_entity(c).empty(); }
#if defined(__SSE2__)
  static __m128i stops_vector(__m128i v) {
    auto is = [](__m128i x, char c) {
      return _mm_cmpeq_epi8(x, _mm_set1_epi8(c));
    };
    const __m128i control =
        _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    return _mm_or_si128(control, _mm_or_si128(is(v, '"'), is(v, '\\')));
  }
  static unsigned stops(__m128i v) {
    return static_cast<unsigned>(_mm_movemask_epi8(stops_vector(v)));
  }
#endif
  static char* stop(char* out, const char*& p, const char*, bool&) {
    const char c = *p++;
    return put_entity(out, json_entity(static_cast<unsigned char>(c)), c);
  }
};

// JSON that also stops at every byte from 0x80 on, to check its UTF-8.
struct JsonText {
  static bool stops(unsigned char c) { return c >= 0x80 || Json::stops(c); }
#if defined(__SSE2__)
  static unsigned stops(__m128i v) {
    // The high bit of each byte of v is its own stop.
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(Json::stops_vector(v), v)));
  }
#endif
  static char* stop(char* out, const char*& p, const char* end, bool& valid) {
    if (static_cast<unsigned char>(*p) < 0x80) return Json::stop(out, p, end, valid);
    const Utf8 u = utf8_at(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (u.valid) {
      for (std::size_t i = 0; i < u.size; ++i) *out++ = p[i];
    } else {
      valid = false;
      out = put_entity(out, "\xef\xbf\xbd", 0);
    }
    p += u.size;
    return out;
  }
};

#if defined(__SSE2__)
// Copies the n bytes at p to out, n < 16 or 16 at most, and returns the
// bit mask of the stops among them (bit i: p[i]); without kWhere, a mask
// that is 0 when there is none and says nothing of where they are, which
// takes fewer steps. Fewer than 16 bytes, as most values are, are read as
// two words that may overlap, never past their end.
template <class Kind, bool kWhere = true>
[[gnu::always_inline]] inline unsigned copy_part(const char* p, std::size_t n,
                                                char* out) {
  if (n >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    return Kind::stops(v);
  }
  if (n >= 8) {
    const auto a = load<std::uint64_t>(p), b = load<std::uint64_t>(p + n - 8);
    store(out, a);
    store(out + n - 8, b);
    const unsigned m = Kind::stops(_mm_set_epi64x(static_cast<long long>(b),
                                                  static_cast<long long>(a)));
    if (!kWhere) return m;
    return (m & 0xff) | (m >> 8) << (n - 8);
  }
  if (n >= 4) {
    const auto a = load<std::uint32_t>(p), b = load<std::uint32_t>(p + n - 4);
    store(out, a);
    store(out + n - 4, b);
    const unsigned m = Kind::stops(
        _mm_cvtsi64_si128(static_cast<long long>(a | std::uint64_t{b} << 32)));
    if (!kWhere) return m & 0xff;  // the other lanes hold zeros
    return (m & 0xf) | (m >> 4 & 0xf) << (n - 4);
  }
  if (n == 0) return 0;
  // Bytes 0, n / 2 and n - 1 are all of them.
  const auto a = static_cast<unsigned char>(p[0]);
  const auto b = static_cast<unsigned char>(p[n / 2]);
  const auto c = static_cast<unsigned char>(p[n - 1]);
  out[0] = static_cast<char>(a);
  out[n / 2] = static_cast<char>(b);
  out[n - 1] = static_cast<char>(c);
  const unsigned m =
      Kind::stops(_mm_cvtsi32_si128(static_cast<int>(a | b << 8 | c << 16)));
  if (!kWhere) return m & 7;
  return (m & 1) | (m >> 1 & 1) << (n / 2) | (m >> 2 & 1) << (n - 1);
}
#endif

// Copies p to end to out and escapes what Kind stops at, in one pass. On
// SSE2, 16 bytes at a time are copied as they are and scanned together:
// the copy goes out before the scan, and a stop writes its escape over the
// bytes the copy put from there on. Every write stays within kEscapedMost
// bytes for each byte read so far. A rest under 16 bytes that follows at
// least 16 bytes copied as they are since the last stop is scanned as the
// last 16 bytes, the copy of those before it written again as it was.
template <class Kind>
[[gnu::noinline]] char* escape_from(const char* p, const char* const end,
                                    char* out, bool& valid) {
#if defined(__SSE2__)
  const char* plain = p;  // the bytes from here to p were copied as they are
  for (;;) {
    const std::size_t n = static_cast<std::size_t>(end - p);
    if (n < 16 && p - plain >= 16) {
      const __m128i v =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
      if ((Kind::stops(v) >> (16 - n)) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), v);
        return out + n;
      }
    }
    const std::size_t step = std::min<std::size_t>(n, 16);
    const unsigned stops = copy_part<Kind>(p, n, out);
    if (stops == 0) {
      p += step;
      out += step;
      if (step < 16) return out;
      continue;
    }
    const auto k = static_cast<std::size_t>(__builtin_ctz(stops));
    p += k;
    out = Kind::stop(out + k, p, end, valid);
    plain = p;
  }
#else
  while (p != end) {
    if (Kind::stops(static_cast<unsigned char>(*p)))
      out = Kind::stop(out, p, end, valid);
    else
      *out++ = *p++;
  }
  return out;
#endif
}

// Most values are short and hold nothing to escape: one part, no loop and
// no call.
template <class Kind>
char* escape_to(std::string_view s, char* out, bool& valid) {
#if defined(__SSE2__)
  if (s.size() < 16 && copy_part<Kind, false>(s.data(), s.size(), out) == 0)
    return out + s.size();
#endif
  return escape_from<Kind>(s.data(), s.data() + s.size(), out, valid);
}

}  // namespace

char* escape_html(std::string_view s, char* out) {
  bool valid = true;
  return escape_to<Html>(s, out, valid);
}

char* escape_json(std::string_view s, char* out) {
  bool valid = true;
  return escape_to<Json>(s, out, valid);
}

char* escape_json_text(std::string_view s, char* out, bool& valid) {
  return escape_to<JsonText>(s, out, valid);
}

// The writer's escapes (response.h): most values are short and fit the
// output buffer's room at once, escaped straight into it with no call
// between; response.cc writes the rest in parts.
namespace {
bool fits(std::string_view s) {
  const detail::Room& r = detail::room;
  // Short of the limit, kSlack bytes have room.
  if (s.size() <= detail::kSlack / kEscapedMost) return r.at < r.limit;
  return s.size() * kEscapedMost <=
         static_cast<std::size_t>(r.limit + detail::kSlack - r.at);
}
}  // namespace

void put_html(std::string_view s) {
  if (!fits(s)) [[unlikely]]
    return detail::put_html_long(s);
  bool valid = true;
  detail::room.at = escape_to<Html>(s, detail::room.at, valid);
}

void put_json(std::string_view s) {
  if (!fits(s)) [[unlikely]]
    return detail::put_json_long(s);
  bool valid = true;
  detail::room.at = escape_to<Json>(s, detail::room.at, valid);
}

bool put_json_text(std::string_view s) {
  if (!fits(s)) [[unlikely]]
    return detail::put_json_text_long(s);
  bool valid = true;
  detail::room.at = escape_to<JsonText>(s, detail::room.at, valid);
  return valid;
}

}  // namespace cgi
