// The cookie session of the session pages, kept only in the browser.
#pragma once

#include <string_view>

namespace cgi {

// The end page sets this as a bare cookie (no name, no attributes); the
// browser sends it back in every later Cookie header of the session pages.
inline constexpr std::string_view kSessionMarker = "destroyed";

// Whether a Cookie header says the session was ended: the marker anywhere in
// it, as an exact, case-sensitive match.
//   session_ended("username=Ann; destroyed") and session_ended("undestroyed")
//   are true; session_ended("Destroyed") is false.
inline bool session_ended(std::string_view cookie) {
  return cookie.find(kSessionMarker) != std::string_view::npos;
}

}  // namespace cgi
