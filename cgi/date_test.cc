#include "cgi/date.h"

#include <gtest/gtest.h>

namespace {

std::tm at(int year, int mon, int mday, int hour, int min, int sec, int wday) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_wday = wday;
  return tm;
}

TEST(Date, AsctimeForm) {
  const struct {
    std::tm tm;
    std::string_view want;
  } cases[] = {
      {at(2024, 2, 5, 9, 7, 3, 2), "Tue Mar  5 09:07:03 2024\n"},
      {at(1970, 0, 1, 0, 0, 0, 4), "Thu Jan  1 00:00:00 1970\n"},
      {at(2026, 11, 31, 23, 59, 60, 4), "Thu Dec 31 23:59:60 2026\n"},
      {at(2038, 0, 19, 3, 14, 8, 2), "Tue Jan 19 03:14:08 2038\n"},
      {at(10000, 5, 10, 12, 0, 0, 6), "Sat Jun 10 12:00:00 10000\n"},
  };
  for (const auto& c : cases) {
    cgi::DateBuffer buf;
    EXPECT_EQ(cgi::asctime_text(c.tm, buf), c.want);
  }
}

TEST(Date, EveryWeekdayAndMonth) {
  const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int d = 0; d < 7; ++d) {
    for (int m = 0; m < 12; ++m) {
      cgi::DateBuffer buf;
      std::string_view s = cgi::asctime_text(at(2000, m, 10, 1, 2, 3, d), buf);
      EXPECT_EQ(s,
                std::string(days[d]) + " " + months[m] + " 10 01:02:03 2000\n");
    }
  }
}

TEST(Date, LocalTimeFollowsTz) {
  // 2024-03-05 09:07:03 UTC
  const std::time_t t = 1709629623;
  cgi::DateBuffer buf;
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(cgi::local_date(t, buf), "Tue Mar  5 09:07:03 2024\n");
  setenv("TZ", "EST+5", 1);
  tzset();
  EXPECT_EQ(cgi::local_date(t, buf), "Tue Mar  5 04:07:03 2024\n");
  setenv("TZ", "NZST-13", 1);
  tzset();
  EXPECT_EQ(cgi::local_date(t, buf), "Tue Mar  5 22:07:03 2024\n");
}

// The files of these tests: the database holds EST5EDT alone, and one zone
// file stands outside it. Anything else is no file the C library may read
// (none, a FIFO, standard input).
bool zone_file(const char* path) {
  for (std::string_view file : {"/usr/share/zoneinfo/EST5EDT", "/etc/localtime",
                                "/usr/share/zoneinfo/Europe/Berlin",
                                "/srv/zones/Local", "/etc/passwd"})
    if (file == path) return true;
  return false;
}

TEST(Date, ZoneSetting) {
  const std::string long_name(300, 'A');
  const struct {
    const char* tz;  // nullptr: unset
    std::string want;
  } cases[] = {
      // The system's zone.
      {nullptr, ""},
      {"", ""},
      // Zones by name and rules, as they are.
      {"Europe/Berlin", "Europe/Berlin"},
      {":Asia/Kolkata", ":Asia/Kolkata"},
      {"IST-5:30", "IST-5:30"},
      {"NST+3:30", "NST+3:30"},
      {"<+05>-5", "<+05>-5"},
      {"EST5EDT,M3", "EST5EDT,M3"},
      {"EST5EDT,M3.2.0,M11.1.0", "EST5EDT,M3.2.0,M11.1.0"},
      // A name the C library cannot read, which it reads as UTC.
      {"Nowhere/Land", "Nowhere/Land"},
      {long_name.c_str(), long_name},
      // A rule without its dates that the database has as a zone, and one
      // it has not.
      {"EST5EDT", ":EST5EDT"},
      {"CST6CDT", "CST6CDT"},
      {":EST5EDT", ":EST5EDT"},
      // Zone files by their absolute paths, in the database or not, and a
      // file the C library reads as UTC.
      {":/etc/localtime", ":/etc/localtime"},
      {"/etc/localtime", "/etc/localtime"},
      {"/usr/share/zoneinfo/Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin"},
      {":/srv/zones/Local", ":/srv/zones/Local"},
      {"/srv/zones/Local", "/srv/zones/Local"},
      {"/etc/passwd", "/etc/passwd"},
      // A path to no file it may read, and relative names with a "." part.
      {":", "UTC0"},
      {":/dev/stdin", "UTC0"},
      {"/srv/zones/fifo", "UTC0"},
      {"/etc/localtime/", "UTC0"},
      {"../../etc/localtime", "UTC0"},
      {"Europe/../Europe/Berlin", "UTC0"},
      {"./UTC", "UTC0"},
      {":.hidden", "UTC0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz ? c.tz : "(unset)");
    EXPECT_EQ(cgi::zone_setting(c.tz, zone_file), c.want);
  }
}

}  // namespace
