/*
 * Scans a value byte by byte and a Cookie header pair by pair without copying; a value found is a
 * view into the caller's header, valid only as long as that text.
 */
#include "cgi/cookie.h"

namespace cgi {

bool cookie_safe(std::string_view v) {
  if (v.empty()) return false;
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7e || c == '"' || c == ',' || c == ';' || c == '\\')
      return false;
  }
  return true;
}

std::optional<std::string_view> cookie_value(std::string_view header,
                                             std::string_view name) {
  for (;;) {
    std::size_t start = header.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    header.remove_prefix(start);
    std::size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name)
      return pair.substr(eq + 1);
    if (end == std::string_view::npos) return std::nullopt;
    // end is the index of a semicolon here, so end + 1 never passes the header's size.
    header.remove_prefix(end + 1);
  }
}

}  // namespace cgi
