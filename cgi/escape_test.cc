#include "cgi/escape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cgi/utf8.h"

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

// The escapes that write into a buffer take a value 16 bytes at a time,
// and a shorter value or rest in overlapping words: every length up to 40,
// with a byte to escape (or a character of UTF-8, valid or not) at every
// place, must come out as the byte-by-byte escape, and nothing may be
// written past the room of kEscapedMost bytes for each byte of input.
TEST(Escape, IntoBufferAtEveryLengthAndPlace) {
  auto one_by_one = [](std::string_view s, auto entity) {
    std::string out;
    for (char c : s) {
      const std::string_view e = entity(static_cast<unsigned char>(c));
      out += e.empty() ? std::string_view(&c, 1) : e;
    }
    return out;
  };
  // As escape_json_text() promises: each ill-formed sequence replaced.
  auto text_one_by_one = [&](std::string_view s, bool& valid) {
    std::string out;
    while (!s.empty()) {
      if (static_cast<unsigned char>(s[0]) < 0x80) {
        out += one_by_one(s.substr(0, 1), cgi::json_entity);
        s.remove_prefix(1);
        continue;
      }
      const cgi::Utf8 u = cgi::utf8_at(s);
      out += u.valid ? s.substr(0, u.size) : "\xef\xbf\xbd";
      valid = valid && u.valid;
      s.remove_prefix(u.size);
    }
    return out;
  };
  const std::string_view inserts[] = {"<", "&", "'", "\"", "\\", "\n",
                                      std::string_view("\0", 1), "\x1f",
                                      "\xc3\xa9", "\xe2\x82\xac",
                                      "\xf0\x9f\x98\x80", "\xff", "\xe2\x82"};
  constexpr char kUnwritten = '#';
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::string_view insert : inserts) {
      for (std::size_t at = 0; at <= n; ++at) {
        std::string in(n, 'a');
        in.replace(at, std::min(insert.size(), n - at), insert);
        in.resize(n);  // a character may be cut off by the end
        const std::size_t room = cgi::kEscapedMost * in.size();
        std::vector<char> out(room + 64, kUnwritten);
        auto check = [&](char* end, const std::string& want,
                         const char* what) {
          ASSERT_EQ(std::string(out.data(), end), want)
              << what << " of \"" << in << "\"";
          for (std::size_t i = room; i < out.size(); ++i)
            ASSERT_EQ(out[i], kUnwritten) << what << " wrote past its room";
          std::fill(out.begin(), out.end(), kUnwritten);
        };
        check(cgi::escape_html(in, out.data()),
              one_by_one(in, cgi::html_entity), "escape_html");
        check(cgi::escape_json(in, out.data()),
              one_by_one(in, cgi::json_entity), "escape_json");
        bool valid = true, want_valid = true;
        const std::string want = text_one_by_one(in, want_valid);
        check(cgi::escape_json_text(in, out.data(), valid), want,
              "escape_json_text");
        ASSERT_EQ(valid, want_valid) << in;
      }
    }
  }
}

}  // namespace
