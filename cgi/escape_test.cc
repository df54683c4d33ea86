#include "cgi/escape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace {

template <std::string_view (*entity)(unsigned char)>
std::string escaped(std::string_view s) {
  std::string out;
  cgi::escape<entity>(s, [&](std::string_view p) { out += p; });
  return out;
}

TEST(Escape, Html) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<script>alert('x')</script>",
       "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a&b", "a&amp;b"},
      {"&amp;", "&amp;amp;"},
      {"\"'\"", "&quot;&#39;&quot;"},
      {"<<>>", "&lt;&lt;&gt;&gt;"},
      {std::string_view("\0<\0", 3), std::string_view("\0&lt;\0", 6)},
      {"\xff\xfe<", "\xff\xfe&lt;"},
      {"x\r\ny", "x\r\ny"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escaped<cgi::html_entity>(c.in), c.want);
}

TEST(Escape, Json) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"192.0.2.1", "192.0.2.1"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string_view("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"</script>", "</script>"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escaped<cgi::json_entity>(c.in), c.want);
}

// Every ASCII byte comes back from a real parser as itself, and is written
// as that parser writes it: escaped only where JSON needs it, in its short
// form where there is one.
TEST(Escape, JsonEveryAsciiByteRoundTrips) {
  for (int c = 0; c < 0x80; ++c) {
    std::string in = {'x', static_cast<char>(c), 'y'};
    std::string doc = escaped<cgi::json_entity>(in);
    doc.insert(doc.begin(), '"');
    doc.push_back('"');
    EXPECT_EQ(nlohmann::json::parse(doc).get<std::string>(), in)
        << "byte " << c;
    EXPECT_EQ(doc, nlohmann::json(in).dump()) << "byte " << c;
  }
  for (int c = 0x80; c < 0x100; ++c)
    EXPECT_EQ(cgi::json_entity(static_cast<unsigned char>(c)), "")
        << "byte " << c;
}

// Every string of two bytes, escaped for HTML, holds no raw markup byte and
// reads back as its input.
TEST(Escape, HtmlEveryPairUnescapes) {
  auto unescape = [](std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '&') {
        out += s[i];
        continue;
      }
      for (auto [entity, c] : {std::pair{"&amp;", '&'},
                               {"&lt;", '<'},
                               {"&gt;", '>'},
                               {"&quot;", '"'},
                               {"&#39;", '\''}}) {
        if (s.compare(i, std::strlen(entity), entity) == 0) {
          out += c;
          i += std::strlen(entity) - 1;
          break;
        }
      }
    }
    return out;
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      std::string in = {static_cast<char>(a), static_cast<char>(b)};
      std::string out = escaped<cgi::html_entity>(in);
      ASSERT_EQ(out.find_first_of("<>\"'"), std::string::npos) << a << " " << b;
      ASSERT_EQ(unescape(out), in) << a << " " << b;
    }
  }
}

}  // namespace
