// Escaping of reflected bytes for the two output languages the pages speak.
//
// Every value a page takes from the request or the environment passes through
// one of these on its way out, so that no byte of it can change the markup or
// the JSON document around it.
#pragma once

#include <cstddef>
#include <string_view>

namespace cgi {

// The entity that stands for c in HTML text and attribute values, or an empty
// view when c is written as it is. Only & < > " ' are replaced:
//   html_entity('<') == "&lt;", html_entity('\'') == "&#39;", html_entity('a')
//   == "".
std::string_view html_entity(unsigned char c);

// The escape that stands for c inside a JSON string (RFC 8259, sec. 7), or an
// empty view when c is written as it is. Quote, backslash and the control
// bytes below 0x20 are replaced; every other byte, 0x7f and up included,
// passes unchanged:
//   json_entity('"') == "\\\"", json_entity('\n') == "\\n",
//   json_entity(0x01) == "\\u0001", json_entity(0xc3) == "".
std::string_view json_entity(unsigned char c);

// Calls put(piece) for the runs of s that stand as they are and for the
// escape of each byte that entity() replaces, in order:
//   escape("a<b", html_entity, put) calls put("a"), put("&lt;"), put("b").
// Empty runs may be passed; put must accept them.
template <class Put>
void escape(std::string_view s, std::string_view (*entity)(unsigned char),
            Put&& put) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view e = entity(static_cast<unsigned char>(s[i]));
    if (e.empty()) continue;
    put(s.substr(start, i - start));
    put(e);
    start = i + 1;
  }
  put(s.substr(start));
}

}  // namespace cgi
