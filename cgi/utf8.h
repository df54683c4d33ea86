// UTF-8 (RFC 3629) as the pages check and repair it before they show bytes
// as text.
#pragma once

#include <cstddef>
#include <string_view>

namespace cgi {

struct Utf8 {
  std::size_t size;  // bytes taken from the start of s
  bool valid;        // one well-formed character; otherwise bytes that a
                     // decoder replaces with one U+FFFD
};

// The character at the start of s, which must not be empty. An ill-formed
// sequence covers its longest start that could still have become a
// character (at least one byte), as Unicode recommends for replacement, so
// a character cut off by the end of s is one ill-formed run up to that end.
//   utf8_at("\xc3\xa9x") == {2, true}, utf8_at("\xff") == {1, false},
//   utf8_at("\xe2\x82") == {2, false}, utf8_at("\xc0\xaf") == {1, false}.
Utf8 utf8_at(std::string_view s);

}  // namespace cgi
