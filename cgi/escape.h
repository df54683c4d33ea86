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
// Defined here so that escape() can inline it: it runs once per byte.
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

// Which bytes entity() replaces, worked out at compile time.
template <std::string_view (*entity)(unsigned char)>
inline constexpr std::array<bool, 256> kReplaced = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < t.size(); ++c)
    t[c] = !entity(static_cast<unsigned char>(c)).empty();
  return t;
}();

// Calls put(piece) for the runs of s that stand as they are and for the
// escape of each byte that entity() replaces, in order:
//   escape<html_entity>("a<b", put) calls put("a"), put("&lt;"), put("b").
// Empty runs may be passed; put must accept them. The scan looks each byte
// up in a table made at compile time, four at a time: it is most of the cost
// of a long value.
template <std::string_view (*entity)(unsigned char), class Put>
void escape(std::string_view s, Put&& put) {
  constexpr const std::array<bool, 256>& replaced = kReplaced<entity>;
  // As a number, so that four lookups are or-ed into one test, not four.
  auto at = [&](const char* p) {
    return static_cast<unsigned>(replaced[static_cast<unsigned char>(*p)]);
  };
  const char* run = s.data();
  const char* end = s.data() + s.size();
  const char* p = run;
  for (;;) {
    while (end - p >= 4 && !(at(p) | at(p + 1) | at(p + 2) | at(p + 3))) p += 4;
    while (p != end && !at(p)) ++p;
    if (p == end) break;
    put(std::string_view(run, static_cast<std::size_t>(p - run)));
    put(entity(static_cast<unsigned char>(*p)));
    run = ++p;
  }
  put(std::string_view(run, static_cast<std::size_t>(end - run)));
}

}  // namespace cgi
