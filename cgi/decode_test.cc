/*
 * Checks the decoders with a table of whole and broken escapes, then with each byte value, escaped
 * and plain. The last test sets the two decodings side by side on one input, where they differ
 * only in the plus.
 */
#include "cgi/decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

using namespace std::string_view_literals;

namespace {

// Decoding is a single pass. In "%%41" the first percent sign is followed by "%4", no hex pair, so
// it stays and "%41" becomes "A"; in "%2541" the percent sign made from "%25" is not read again.
TEST(FormDecode, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"Ann", "Ann"},
      {"Ann+Lee", "Ann Lee"},
      {"Ann%20Lee%21", "Ann Lee!"},
      {"%2B+", "+ "},
      {"%3c%3C", "<<"},
      {"%00", std::string_view("\0", 1)},
      {"%ff", "\xff"},
      {"%", "%"},
      {"%4", "%4"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
      {"%2541", "%41"},
  };
  for (const Case& c : cases) EXPECT_EQ(cgi::form_decode(c.in), c.out) << c.in;
}

// Every byte, escaped either way round, comes back as itself.
TEST(FormDecode, EveryEscapedByte) {
  for (int c = 0; c < 256; ++c) {
    char lower[4];
    char upper[4];
    std::snprintf(lower, sizeof lower, "%%%02x", c);
    std::snprintf(upper, sizeof upper, "%%%02X", c);
    // Built by count, so that byte 0 gives a string of one NUL rather than an empty one.
    std::string want(1, static_cast<char>(c));
    EXPECT_EQ(cgi::form_decode(lower), want) << lower;
    EXPECT_EQ(cgi::form_decode(upper), want) << upper;
  }
}

// A byte that is neither "%" nor "+" stands for itself.
TEST(FormDecode, EveryPlainByte) {
  for (int c = 0; c < 256; ++c) {
    if (c == '%' || c == '+') continue;
    std::string s(1, static_cast<char>(c));
    EXPECT_EQ(cgi::form_decode(s), s) << "byte " << c;
  }
}

TEST(Decode, PercentAndMalformed) {
  EXPECT_EQ(cgi::percent_decode("a+b%21%zz%4"), "a+b!%zz%4");
  EXPECT_EQ(cgi::form_decode("a+b%21%zz%4"), "a b!%zz%4");
  // The sv suffix keeps the length of the literal, which a plain C string would end at its leading
  // NUL.
  EXPECT_EQ(cgi::percent_decode("%00%2F%25"), "\0/%"sv);
  for (std::string_view bad : {"%", "100%", "%4", "%4g", "a%zz"})
    EXPECT_TRUE(cgi::bad_escape(bad)) << bad;
  for (std::string_view good : {"", "a", "%41", "%2f%2F", "+"})
    EXPECT_FALSE(cgi::bad_escape(good)) << good;
}

}  // namespace
