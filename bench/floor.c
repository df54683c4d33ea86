/*
 * The floor of a page: the least a program can do to answer the bench's
 * request, that is write the page's response with one write(2) and exit.
 * RESPONSE names a header that holds the bytes as `response`. For the
 * greeting pages DATE_AT is where their 24-byte local time stands; the floor
 * then takes the clock and converts it to local time first, as those pages
 * must.
 */
#define _POSIX_C_SOURCE 200809L

#include <time.h>
#include <unistd.h>

#include RESPONSE

#ifdef DATE_AT
/* Two digits, the tens replaced by pad when zero. */
static char *two(char *p, int v, char pad) {
  *p++ = v >= 10 ? (char)('0' + v / 10 % 10) : pad;
  *p++ = (char)('0' + v % 10);
  return p;
}

/* The form of asctime(3) without its line feed: "Tue Mar  5 09:07:03 2024". */
static void date(char *p) {
  static const char days[] = "SunMonTueWedThuFriSat";
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  time_t t = time(NULL);
  struct tm tm;
  localtime_r(&t, &tm);
  for (int i = 0; i < 3; ++i) p[i] = days[3 * tm.tm_wday + i];
  p[3] = ' ';
  for (int i = 0; i < 3; ++i) p[4 + i] = months[3 * tm.tm_mon + i];
  p[7] = ' ';
  p = two(p + 8, tm.tm_mday, ' ');
  *p++ = ' ';
  p = two(p, tm.tm_hour, '0');
  *p++ = ':';
  p = two(p, tm.tm_min, '0');
  *p++ = ':';
  p = two(p, tm.tm_sec, '0');
  *p++ = ' ';
  int year = tm.tm_year + 1900;
  two(two(p, year / 100, '0'), year % 100, '0');
}
#endif

int main(void) {
#ifdef DATE_AT
  date((char *)response + DATE_AT);
#endif
  return write(1, response, sizeof response) == (ssize_t)sizeof response ? 0
                                                                          : 1;
}
