/*
 * Checks utf8_at() against a table of byte strings: how many bytes it takes, and whether they form
 * one character.
 */
#include "cgi/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(Utf8, Sequences) {
  const struct {
    // Built from a literal, so it ends at the first zero byte.
    std::string_view in;
    // For "\xe2\x82x" it is 2: x, at index 2, cannot continue the sequence and is not taken.
    std::size_t size;
    bool valid;
  } cases[] = {
      {"a", 1, true},
      {"\xc3\xa9", 2, true},
      {"\xe2\x82\xac", 3, true},
      {"\xf0\x9f\x98\x80", 4, true},
      {"\xf4\x8f\xbf\xbf", 4, true},  // U+10FFFF
      {"\xc0\xaf", 1, false},         // overlong
      {"\xe0\x80\xaf", 1, false},     // overlong
      {"\xed\xa0\x80", 1, false},     // surrogate
      {"\xf4\x90\x80\x80", 1, false}, // past U+10FFFF
      {"\xf5\x80", 1, false},
      {"\xff", 1, false},
      {"\x80", 1, false},
      {"\xe2\x82", 2, false},         // cut off
      {"\xe2\x82x", 2, false},
      {"\xf0\x9f\x98", 3, false},
  };
  for (const auto& c : cases) {
    cgi::Utf8 u = cgi::utf8_at(c.in);
    EXPECT_EQ(u.size, c.size) << c.in;
    EXPECT_EQ(u.valid, c.valid) << c.in;
  }
}

}  // namespace
