// Unaligned loads and stores of a few bytes, for the output path's copies.
#pragma once

#include <cstring>

namespace cgi {

template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace cgi
