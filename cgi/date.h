// The date text of the greeting pages.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace cgi {

// Room for the date text; years past 9999 make it longer than 25 bytes.
using DateBuffer = char[40];

// tm written in the fixed form of asctime(3), English names whatever the
// locale, the day right-aligned in two columns, ended by a line feed:
//   "Tue Mar  5 09:07:03 2024\n" (25 bytes).
std::string_view asctime_text(const std::tm& tm, DateBuffer& buf);

// How a TZ value is read, the same whatever the C library (glibc and musl
// differ on the values marked):
//   unset or empty (musl: empty is UTC)     the system's zone, /etc/localtime
//   a zone of the database, ":" or not      Europe/Berlin, :Asia/Kolkata
//   a name that is also a rule without its dates, when the database has it
//   (musl: the rule, daylight time all year)                       EST5EDT
//   a POSIX rule                           IST-5:30, <+05>-5, EST5EDT,M3...
//   an absolute path to a zone file          :/etc/localtime, /srv/zones/Local
//   a path that is not a regular file, or that is standard input (a FIFO
//   would block the page, /dev/stdin would take its body as the zone), and a
//   relative name with a "." or ".." part (glibc reads it from the
//   database's folder, musl from the working folder): UTC   /dev/stdin, ../x
// What the C library cannot read as a zone is UTC in both.
//
// Returns the value to put in TZ for the library to read it so, or "" to
// leave TZ unset; tz is TZ (nullptr when unset). zone_file tells whether a
// path names a file the library may read as a zone (see read_zone()).
std::string zone_setting(const char* tz, bool (*zone_file)(const char* path));

// Sets TZ as zone_setting() reads it, once per process, and has the C
// library read it; a zone file is a regular file other than standard
// input. local_date() does so on its first call; the greeting pages have
// serve() call it at their start (serve.h), from the process's own
// environment, which a FastCGI responder's requests replace.
void read_zone();

// The calendar time in whole seconds, as time(nullptr), from one system
// call: musl's time() first looks clock_gettime() up in the vDSO, which
// costs a program that asks once more than the call itself.
std::time_t now();

// t in the process's local time zone, as read_zone() reads TZ, as
// asctime_text() writes it.
std::string_view local_date(std::time_t t, DateBuffer& buf);

}  // namespace cgi
