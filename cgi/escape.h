// Escaping of reflected bytes for the two output languages the pages speak.
//
// Every value a page takes from the request or the environment passes through
// one of these on its way out, so that no byte of it can change the markup or
// the JSON document around it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace cgi {

// The entity that stands for c in HTML text and attribute values, or an empty
// view when c is written as it is. Only & < > " ' are replaced:
//   html_entity('<') == "&lt;", html_entity('\'') == "&#39;", html_entity('a') == "".
constexpr std::string_view html_entity(unsigned char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return {};
  }
}

namespace detail {

// The short forms JSON has, and \u00XX for the other control bytes.
inline constexpr std::array<std::string_view, 0x20> kJsonControl = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005",
    "\\u0006", "\\u0007", "\\b",     "\\t",     "\\n",     "\\u000b",
    "\\f",     "\\r",     "\\u000e", "\\u000f", "\\u0010", "\\u0011",
    "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d",
    "\\u001e", "\\u001f"};

}  // namespace detail

// The escape that stands for c inside a JSON string (RFC 8259, sec. 7), or an
// empty view when c is written as it is. Quote, backslash and the control
// bytes below 0x20 are replaced; every other byte, 0x7f and up included,
// passes unchanged:
//   json_entity('"') == "\\\"", json_entity('\n') == "\\n",
//   json_entity(0x01) == "\\u0001", json_entity(0xc3) == "".
constexpr std::string_view json_entity(unsigned char c) {
  if (c < detail::kJsonControl.size()) return detail::kJsonControl[c];
  if (c == '"') return "\\\"";
  if (c == '\\') return "\\\\";
  return {};
}

// The most bytes one byte of input becomes: "&quot;", "\\u0000".
inline constexpr std::size_t kEscapedMost = 6;

// Writes s HTML-escaped (html_entity() for each byte it replaces, every other
// byte as it is) at out, which has room for kEscapedMost * s.size() bytes,
// and returns the end of what it wrote:
//   escape_html("a<b", out) writes a&lt;b and returns out + 6.
char* escape_html(std::string_view s, char* out);

// The same with json_entity():
//   escape_json("a\"b", out) writes a\"b (with the backslash), out + 4.
char* escape_json(std::string_view s, char* out);

// As escape_json(), with each ill-formed UTF-8 sequence (see utf8.h)
// replaced by U+FFFD; valid becomes false when there was one, and is left
// as it is otherwise:
//   escape_json_text("a\xffb", out, valid) writes a\xef\xbf\xbdb.
char* escape_json_text(std::string_view s, char* out, bool& valid);

// The escape into a buffer that goes with each entity function.
template <std::string_view (*entity)(unsigned char)>
struct EscapeInto;
template <>
struct EscapeInto<html_entity> {
  static char* run(std::string_view s, char* out) { return escape_html(s, out); }
};
template <>
struct EscapeInto<json_entity> {
  static char* run(std::string_view s, char* out) { return escape_json(s, out); }
};

// Calls put(piece) with the pieces of s escaped by entity (html_entity or
// json_entity), in order, for output that has no room set aside for it:
//   escape<html_entity>("a<b", put) calls put("a&lt;b").
template <std::string_view (*entity)(unsigned char), class Put>
void escape(std::string_view s, Put&& put) {
  constexpr std::size_t kPart = 256;
  char buf[kEscapedMost * kPart];
  do {
    const std::size_t n = s.size() < kPart ? s.size() : kPart;
    char* end = EscapeInto<entity>::run(std::string_view(s.data(), n), buf);
    put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    s.remove_prefix(n);
  } while (!s.empty());
}

}  // namespace cgi
