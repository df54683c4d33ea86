#include "cgi/date.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cgi/request.h"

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

constexpr std::string_view kDatabase = "/usr/share/zoneinfo/";

bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A part of the path that is "." or "..", or starts with "." (a name musl
// takes from the working folder).
bool dotted(std::string_view path) {
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '.') return true;
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return false;
}

// Letters, an offset of digits, letters and nothing more: how EST5EDT reads
// as a rule without its dates.
bool rule_without_dates(std::string_view v) {
  std::size_t i = 0;
  auto run = [&](bool (*is)(char)) {
    std::size_t from = i;
    while (i < v.size() && is(v[i])) ++i;
    return i > from;
  };
  return run(alpha) && run(digit) && run(alpha) && i == v.size();
}

// Whether the C library may read path as a zone: a regular file, so that
// opening it cannot block (a FIFO) or take bytes off a stream, and not
// standard input, which holds the request's body.
bool may_read(const char* path) {
  struct stat file {};
  if (::stat(path, &file) != 0 || !S_ISREG(file.st_mode)) return false;
  struct stat in {};
  return ::fstat(0, &in) != 0 || in.st_dev != file.st_dev ||
         in.st_ino != file.st_ino;
}

bool zone_read = false;

}  // namespace

std::string zone_setting(const char* tz, bool (*zone_file)(const char*)) {
  if (tz == nullptr || *tz == '\0') return "";
  std::string_view v(tz);
  const bool named = v.front() == ':';
  std::string_view name = named ? v.substr(1) : v;
  if (name.empty()) return "UTC0";
  // name is the end of tz, so it ends as a C string.
  if (name.front() == '/') return zone_file(name.data()) ? std::string(v) : "UTC0";
  if (dotted(name)) return "UTC0";
  // The database's file before the rule, as glibc reads it; ":" makes musl
  // read the file too.
  if (!named && rule_without_dates(name) &&
      zone_file((std::string(kDatabase) + tz).c_str())) {
    std::string file(":");
    return file.append(name);
  }
  return std::string(v);
}

void read_zone() {
  if (zone_read) return;
  zone_read = true;
  const char* tz = variable("TZ");
  const std::string setting = zone_setting(tz, may_read);
  if (setting.empty()) {
    if (tz != nullptr) ::unsetenv("TZ");
  } else if (setting != tz) {
    ::setenv("TZ", setting.c_str(), 1);
  }
  put_first("TZ");
  ::tzset();
}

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

std::time_t now() {
  struct timespec ts {};
  if (::syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts) != 0) {
    return std::time(nullptr);
  }
  return ts.tv_sec;
}

std::string_view local_date(std::time_t t, DateBuffer& buf) {
  read_zone();
  std::tm tm{};
  localtime_r(&t, &tm);
  return asctime_text(tm, buf);
}

}  // namespace cgi
