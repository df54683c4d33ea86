// Reading and checking cookies (RFC 6265) for the session pages.
#pragma once

#include <optional>
#include <string_view>

namespace cgi {

// Whether v can be sent as it is as the value of a Set-Cookie header: one or
// more cookie-octets (RFC 6265, sec. 4.1.1), that is visible ASCII except
// the double quote, comma, semicolon and backslash. An urlencoded form value
// always passes; spaces, control bytes and bytes from 0x7f up never do.
//   cookie_safe("Ann+Lee%21") is true;
//   cookie_safe(""), cookie_safe("a b") and cookie_safe("a;b") are false.
bool cookie_safe(std::string_view v);

// The value of the first cookie called name in a Cookie header, whose pairs
// are separated by ";" and optional spaces (RFC 6265, sec. 5.4); std::nullopt
// when there is none. A pair without "=" is a cookie without a name and
// never matches.
//   cookie_value("a=1; username=Ann", "username") == "Ann",
//   cookie_value("destroyed; username=", "username") == "",
//   cookie_value("xusername=Ann", "username") == std::nullopt.
std::optional<std::string_view> cookie_value(std::string_view header,
                                             std::string_view name);

}  // namespace cgi
