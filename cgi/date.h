// The date text of the greeting pages.
#pragma once

#include <ctime>
#include <string_view>

namespace cgi {

// Room for the date text; years past 9999 make it longer than 25 bytes.
using DateBuffer = char[40];

// tm written in the fixed form of asctime(3), English names whatever the
// locale, the day right-aligned in two columns, ended by a line feed:
//   "Tue Mar  5 09:07:03 2024\n" (25 bytes).
std::string_view asctime_text(const std::tm& tm, DateBuffer& buf);

// t in the process's local time zone (TZ, or the system's default), as
// asctime_text() writes it.
std::string_view local_date(std::time_t t, DateBuffer& buf);

}  // namespace cgi
