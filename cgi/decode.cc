#include "cgi/decode.h"

#include <cstring>

namespace cgi {

namespace {

// The value of hex digit c, or -1.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that the escape at v[i] stands for, or -1 when v[i] starts none.
int escaped(std::string_view v, std::size_t i) {
  if (v[i] != '%' || i + 2 >= v.size()) return -1;
  int hi = hex(v[i + 1]);
  int lo = hex(v[i + 2]);
  return hi >= 0 && lo >= 0 ? hi * 16 + lo : -1;
}

std::string decode(std::string_view v, bool plus_is_space) {
  // Most names and values hold nothing to decode: copied whole.
  std::size_t i = 0;
  while (i < v.size() && v[i] != '%' && (v[i] != '+' || !plus_is_space)) ++i;
  if (i == v.size()) return std::string(v);
  // The rest written through a pointer into room for the whole, then cut
  // to size: an append per byte checks the capacity each time.
  std::string out(v.size(), '\0');
  std::memcpy(out.data(), v.data(), i);
  char* to = out.data() + i;
  for (; i < v.size(); ++i) {
    if (int b = escaped(v, i); b >= 0) {
      *to++ = static_cast<char>(b);
      i += 2;
    } else {
      *to++ = plus_is_space && v[i] == '+' ? ' ' : v[i];
    }
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

}  // namespace

std::string form_decode(std::string_view v) { return decode(v, true); }

std::string percent_decode(std::string_view v) { return decode(v, false); }

bool bad_escape(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == '%' && escaped(v, i) < 0) return true;
  return false;
}

}  // namespace cgi
