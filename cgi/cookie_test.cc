/*
 * Checks both cookie functions against tables. The byte test takes its expected result from the
 * grammar's allowed ranges, while cookie_safe() tests for the excluded bytes, so a slip in either
 * shows up as a mismatch.
 */
#include "cgi/cookie.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

// RFC 6265's grammar: cookie-octet = %x21 / %x23-2B / %x2D-3A / %x3C-5B /
// %x5D-7E.
TEST(CookieSafe, EveryByteAlone) {
  const struct {
    int from, to;
  } octets[] = {
      {0x21, 0x21}, {0x23, 0x2b}, {0x2d, 0x3a}, {0x3c, 0x5b}, {0x5d, 0x7e}};
  for (int c = 0; c < 256; ++c) {
    bool octet = false;
    for (const auto& r : octets) octet = octet || (c >= r.from && c <= r.to);
    std::string v(1, static_cast<char>(c));
    EXPECT_EQ(cgi::cookie_safe(v), octet) << "byte " << c;
  }
}

// The value with a NUL is given its length of 3, since a view of the bare literal would end at the
// NUL and hold just "a", which is safe.
TEST(CookieSafe, Values) {
  struct Case {
    std::string_view value;
    bool safe;
  } cases[] = {
      {"", false},
      {"Ann", true},
      {"Ann+Lee%21", true},
      {"%3Cscript%3Ealert%281%29%3C%2Fscript%3E", true},
      {"a=b", true},
      {"a b", false},
      {"a;b", false},
      {"Ann\n", false},
      {"J\xc3\xb6rg", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cgi::cookie_safe(c.value), c.safe) << c.value;
}

// An empty value differs from none: "username=" gives "", a bare "username" std::nullopt. Pairs
// split at their first equals sign, so "username==x" gives "=x", and blanks after a value stay in
// it.
TEST(CookieValue, Table) {
  struct Case {
    std::string_view header;
    std::optional<std::string_view> value;
  } cases[] = {
      {"", std::nullopt},
      {"username=Ann", "Ann"},
      {"a=1; username=Ann", "Ann"},
      {"a=1;username=Ann;b=2", "Ann"},
      {"username=Ann; username=Bob", "Ann"},
      {"username=", ""},
      {"username==x", "=x"},
      {"xusername=Ann", std::nullopt},
      {"usernamex=Ann", std::nullopt},
      {"Username=Ann", std::nullopt},
      {"username", std::nullopt},
      {"destroyed; username=Ann", "Ann"},
      {"a=username=Ann", std::nullopt},
      {" ;  \t username=Ann ", "Ann "},
      {"a=1; ", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cgi::cookie_value(c.header, "username"), c.value) << c.header;
}

}  // namespace
