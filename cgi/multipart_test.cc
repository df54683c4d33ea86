/*
 * Checks media types and their parameters, then multipart bodies, mostly with tables that pair an
 * input with the results wanted. The body tests share a helper that feeds a parser for the
 * boundary xyz in pieces of a chosen size and calls end() before anything is read from it. The
 * same body at several sizes must give the same parts, wherever the cuts fall.
 */
#include "cgi/multipart.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_view_literals;

namespace {

TEST(MediaType, FormsAndParameters) {
  // A semicolon may stand inside quotes or end the value, but a parameter without "=" or with an
  // open quote spoils the whole media type.
  const struct {
    std::string_view in;
    bool ok;
  } cases[] = {
      {"text/plain", true},
      {"text/plain; charset=utf-8", true},
      {"text/plain;charset=\"utf-8\"", true},
      {"multipart/form-data; boundary=\"a b;c\"", true},
      {"text/plain;", true},
      {"text", false},
      {"/plain", false},
      {"text/", false},
      {"text/plain charset", false},
      {"text/plain; charset", false},
      {"text/plain; charset=\"open", false},
      {"te xt/plain", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cgi::media_type(c.in).has_value(), c.ok) << c.in;

  // Type and subtype keep the case they came in; only the matching ignores it. The lookup must
  // step over x=1 and drop the backslash, which leaves three bytes, a"b.
  auto t = cgi::media_type("Multipart/Form-Data; x=1; BOUNDARY=\"a\\\"b\"");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->type, "Multipart");
  EXPECT_EQ(t->subtype, "Form-Data");
  EXPECT_TRUE(t->is("multipart", "form-data"));
  EXPECT_FALSE(t->is("multipart", "form"));
  EXPECT_EQ(cgi::parameter(t->parameters, "boundary"), "a\"b");
  EXPECT_EQ(cgi::parameter(t->parameters, "x"), "1");
  EXPECT_EQ(cgi::parameter(t->parameters, "charset"), std::nullopt);
}

// Names match with the case of letters not counted, and no other byte
// taken for another: a byte 0x20 below a letter's or a symbol's is none of
// them. Of every length about the 8 bytes compared at once.
TEST(MediaType, NamesMatchWithoutCase) {
  // Folding case by setting bit 0x20 alone would turn 0x0d into "-" (0x2d) and "@" (0x40) into
  // 0x60, so such rows must not match. In the 21-byte name the wrong byte stands at offset 1 or
  // 10, in the first or second 8 bytes.
  const struct {
    std::string_view subtype, name;
    bool same;
  } cases[] = {
      {"X-WWW-FORM-URLENCODED", "x-www-form-urlencoded", true},
      {"x-www-form-urlencodeD", "x-www-form-urlencoded", true},
      {"x-www-form-urlencode", "x-www-form-urlencoded", false},
      {"x-www-form-urlencodex", "x-www-form-urlencoded", false},
      {"x\x0dwww-form-urlencoded", "x-www-form-urlencoded", false},
      {"x-www-form\x0durlencoded", "x-www-form-urlencoded", false},
      {"Form-Data", "form-data", true},
      {"Form\x0d" "Data", "form-data", false},
      {"form-datA", "form-data", true},
      {"FORM-DATb", "form-data", false},
      {"PLAIN", "plain", true},
      {"PLAI@", "plai`", false},
      {"plai[", "plai{", false},
      {"ZIP", "zip", true},
      {"\xc3I", "ci", false},  // 0xc3 is no "C"
      {"JSON1234", "json1234", true},
      {"JSON1234", "json1235", false},
      {"", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ((cgi::MediaType{"text", c.subtype, ""}.is("text", c.name)), c.same)
        << c.subtype << " " << c.name;
}

// Feeds body to a parser in pieces of size n (0: in one piece).
cgi::Multipart parse(std::string_view body, std::size_t n = 0) {
  cgi::Multipart m("xyz");
  // One past the size makes a single step; an empty body is never fed, so only end() runs.
  if (n == 0) n = body.size() + 1;
  for (std::size_t i = 0; i < body.size(); i += n) m.feed(body.substr(i, n));
  m.end();
  return m;
}

// "--xy" after a line break is a boundary cut short and must stay content; spaces may follow a
// boundary; the last part has neither headers nor content. Without the sv suffix the text would
// end at its zero byte.
constexpr std::string_view kMultipart =
    "preamble\r\n"
    "--xyz\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "one\r\n--xy\r\ntwo\r\n"
    "--xyz  \r\n"
    "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "\0\r\n\xff"
    "\r\n--xyz\r\n"
    "\r\n"
    "\r\n--xyz--\r\n"
    "epilogue --xyz\r\n"sv;

TEST(Multipart, PartsWhateverThePieces) {
  // A line break and "--xyz" make 7 bytes, so sizes 1 to 5 split them across feeds.
  for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 64u}) {
    SCOPED_TRACE(n);
    cgi::Multipart m = parse(kMultipart, n);
    EXPECT_TRUE(m.found);
    EXPECT_EQ(m.problem, "");
    ASSERT_EQ(m.parts.size(), 3u);
    EXPECT_EQ(m.parts[0].name, "note");
    EXPECT_EQ(m.parts[0].filename, std::nullopt);
    EXPECT_EQ(m.parts[0].start, "one\r\n--xy\r\ntwo");
    // 3 + 2 + 4 + 2 + 3 bytes: the line break before the next boundary is not content.
    EXPECT_EQ(m.parts[0].size, 14u);
    EXPECT_EQ(m.parts[1].name, "file");
    EXPECT_EQ(m.parts[1].filename, "a \"b\".bin");
    EXPECT_EQ(m.parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(m.parts[1].start, "\0\r\n\xff"sv);
    EXPECT_EQ(m.parts[2].name, std::nullopt);
    EXPECT_EQ(m.parts[2].size, 0u);
  }
}

TEST(Multipart, BodiesThatAreNot) {
  // A body without the boundary reports no problem. A part counts once its boundary line has
  // ended, so unfinished headers already give one, while "--xyz" alone gives none.
  const struct {
    std::string_view body;
    bool found;
    std::size_t parts;
    std::string_view problem;
  } cases[] = {
      {"", false, 0, ""},
      {"no boundary here --xy", false, 0, ""},
      {"--xyz\r\n\r\nopen", true, 1, "The body ends before its closing boundary."},
      {"--xyz\r\nName: x", true, 1, "The body ends before its closing boundary."},
      {"--xyz", true, 0, "The body ends before its closing boundary."},
      {"--xyzabc\r\n\r\nx\r\n--xyz--", true, 0,
       "A boundary line holds more than the boundary."},
      {"--xyz--", true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cgi::Multipart m = parse(c.body);
    EXPECT_EQ(m.found, c.found);
    EXPECT_EQ(m.parts.size(), c.parts);
    EXPECT_EQ(m.problem, c.problem);
  }
  // This line never ends, so the limit must count bytes of a line still arriving: 9,003 here,
  // against 8,192.
  std::string long_headers = "--xyz\r\nX: " + std::string(9000, 'a');
  EXPECT_EQ(parse(long_headers, 1000).problem,
            "A part's headers are longer than 8 KiB.");
}

TEST(Multipart, KeepsTheStartOfEachPartAndBoundedParts) {
  std::string body;
  // The first part's 5,000 bytes begin at offset 9 and so run across the first cut, at 4,096.
  for (std::size_t k = 0; k < cgi::kPartsKept + 5; ++k)
    body += "--xyz\r\n\r\n" + std::string(k == 0 ? 5000 : 1, 'a') + "\r\n";
  body += "--xyz--";
  cgi::Multipart m = parse(body, 4096);
  ASSERT_EQ(m.parts.size(), cgi::kPartsKept);
  EXPECT_EQ(m.parts_left_out, 5u);
  EXPECT_EQ(m.parts[0].size, 5000u);
  EXPECT_EQ(m.parts[0].start.size(), cgi::kPartShown);
}

}  // namespace

// A name or filename with bytes that a quoted string may not hold is still
// read, byte for byte, and the part says that its header was malformed;
// a sound header reads as before and says nothing.
TEST(Multipart, MalformedDispositionReadAsItsBytesStand) {
  // Tabs and bytes from 0x80 up are sound in quotes. An open quote gives the text up to the end,
  // and of two names the first counts, though a bad second one still marks the header.
  const struct {
    std::string_view disposition;
    std::optional<std::string_view> name, filename;
    bool malformed;
  } cases[] = {
      {"form-data; name=\"a\"; filename=\"b.txt\"", "a", "b.txt", false},
      {"form-data; name=\"\xc3\xa9\"; filename=\"\xff.bin\"", "\xc3\xa9", "\xff.bin",
       false},
      {"form-data; name=\"a\tb\"", "a\tb", std::nullopt, false},
      {"form-data; name=\"a\0b\"; filename=\"c\0d.txt\""sv, "a\0b"sv, "c\0d.txt"sv,
       true},
      {"form-data; name=\"\x01\x1f\x7f\"", "\x01\x1f\x7f", std::nullopt, true},
      {"form-data; name=\"a\rb\"; filename=\"x\"", "a\rb", "x", true},
      {"form-data; name=a\x01" "b; filename=c", "a\x01" "b", "c", true},
      {"form-data; name=\"a\\\"\x02\"", "a\"\x02", std::nullopt, true},
      {"form-data; name=\"open", "open", std::nullopt, true},
      {"form-data; name=\"a\"junk; filename=\"f\"", "a", "f", true},
      {"form-data; name = \"spaced\"", "spaced", std::nullopt, true},
      {"form-data; name=\"a\"; name=\"\x01\"", "a", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.disposition)));
    std::string body = "--xyz\r\nContent-Disposition: ";
    body += c.disposition;
    body += "\r\n\r\nv\r\n--xyz--";
    for (std::size_t n : {0u, 1u, 5u}) {
      cgi::Multipart m = parse(body, n);
      ASSERT_EQ(m.parts.size(), 1u);
      EXPECT_EQ(m.parts[0].name, c.name);
      EXPECT_EQ(m.parts[0].filename, c.filename);
      EXPECT_EQ(m.parts[0].note.empty(), !c.malformed);
      // A malformed header is noted on its part alone; the body still counts as well-formed.
      EXPECT_EQ(m.problem, "");
    }
  }
}
