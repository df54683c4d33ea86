#include "cgi/utf8.h"

namespace cgi {

Utf8 utf8_at(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = at(0);
  if (c < 0x80) return {1, true};
  // The length a lead byte announces, and the range of its second byte,
  // which rules out overlong forms, surrogates and code points past
  // U+10FFFF (RFC 3629, sec. 4).
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (i >= s.size()) return {i, false};
    const unsigned char b = at(i);
    if (i == 1 ? b < lo || b > hi : b < 0x80 || b > 0xbf) return {i, false};
  }
  return {n, true};
}

}  // namespace cgi
