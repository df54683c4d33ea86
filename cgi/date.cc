#include "cgi/date.h"

#include <algorithm>
#include <charconv>

namespace cgi {

namespace {

// Two digits, the tens replaced by pad when zero. The fields localtime fills
// are all below 100.
char* two(char* p, int v, char pad) {
  *p++ = v >= 10 ? static_cast<char>('0' + v / 10 % 10) : pad;
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

std::string_view name(const char (*names)[4], int count, int i) {
  return i >= 0 && i < count ? std::string_view(names[i], 3) : "???";
}

}  // namespace

std::string_view asctime_text(const std::tm& tm, DateBuffer& buf) {
  static constexpr char kDays[][4] = {"Sun", "Mon", "Tue", "Wed",
                                      "Thu", "Fri", "Sat"};
  static constexpr char kMonths[][4] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};
  char* p = buf;
  for (std::string_view s : {name(kDays, 7, tm.tm_wday),
                             name(kMonths, 12, tm.tm_mon)}) {
    p = std::copy(s.begin(), s.end(), p);
    *p++ = ' ';
  }
  p = two(p, tm.tm_mday, ' ');
  *p++ = ' ';
  p = two(p, tm.tm_hour, '0');
  *p++ = ':';
  p = two(p, tm.tm_min, '0');
  *p++ = ':';
  p = two(p, tm.tm_sec, '0');
  *p++ = ' ';
  p = std::to_chars(p, buf + sizeof buf - 1, tm.tm_year + 1900L).ptr;
  *p++ = '\n';
  return {buf, static_cast<std::size_t>(p - buf)};
}

std::string_view local_date(std::time_t t, DateBuffer& buf) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return asctime_text(tm, buf);
}

}  // namespace cgi
