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
//   /etc/localtime or a path into the database                :/etc/localtime
//   any other path, or a name with a "." or ".." part: UTC (glibc reads any
//   file it names, from the database's folder; musl names with a "."
//   part from the working folder)                        /dev/stdin, ../x
// so that a zone setting can only name a zone: never a file of the system
// or the request's body (/dev/stdin), nor one that blocks the page (a FIFO).
// What the C library cannot read is UTC in both.
//
// Returns the value to put in TZ for the library to read it so, or "" to
// leave TZ unset; tz is TZ (nullptr when unset). exists tells whether the
// database has a zone file of that name.
std::string zone_setting(const char* tz, bool (*exists)(const char* name));

// Sets TZ as zone_setting() reads it, once per process, and has the C
// library read it. local_date() does so on its first call; a process whose
// environment changes later (a FastCGI responder) calls it first.
void read_zone();

// The calendar time in whole seconds, as time(nullptr), from one system
// call: musl's time() finds clock_gettime() in the vDSO on its first call,
// reading the vDSO's symbols and faulting in two pages, which costs a CGI
// program more than the call itself (some 4% of its start).
std::time_t now();

// t in the process's local time zone, as read_zone() reads TZ, as
// asctime_text() writes it.
std::string_view local_date(std::time_t t, DateBuffer& buf);

}  // namespace cgi
