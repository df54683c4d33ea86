// JSON string escaping: the output, put between quotes, is a JSON string
// (RFC 8259, sec. 7) that a real parser decodes to the input. Bytes of 0x80
// and up pass unchanged, so that holds for input that is valid UTF-8; other
// input must come back unchanged from the escapes alone, and the parser must
// reject it as it rejects the input itself.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cgi/escape.h"
#include "fuzz/check.h"

namespace {

// UTF-8 as RFC 3629 allows it: no overlong forms, no surrogates, nothing
// past U+10FFFF.
bool valid_utf8(std::string_view s) {
  auto in = [](unsigned char c, unsigned lo, unsigned hi) {
    return c >= lo && c <= hi;
  };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    unsigned lo = 0x80, hi = 0xbf;
    std::size_t n;
    if (c < 0x80) {
      n = 0;
    } else if (in(c, 0xc2, 0xdf)) {
      n = 1;
    } else if (in(c, 0xe0, 0xef)) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (in(c, 0xf0, 0xf4)) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if (!in(d, k == 1 ? lo : 0x80, k == 1 ? hi : 0xbf)) return false;
    }
    i += n + 1;
  }
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads back the escapes json_entity() writes; anything else aborts.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    CHECK(i + 1 < s.size());
    char e = s[++i];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        CHECK(s.substr(i + 1, 2) == "00" && i + 4 < s.size());
        int hi = hex(s[i + 3]), lo = hex(s[i + 4]);
        CHECK(hi >= 0 && hi < 2 && lo >= 0);
        out += static_cast<char>(hi * 16 + lo);
        i += 4;
        break;
      }
      default: CHECK(false);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  cgi::escape<cgi::json_entity>(in, [&](std::string_view p) { out += p; });

  for (char c : out) CHECK(static_cast<unsigned char>(c) >= 0x20);
  CHECK(unescape(out) == in);

  auto doc = nlohmann::json::parse('"' + out + '"', nullptr, false);
  CHECK(doc.is_discarded() != valid_utf8(in));
  if (!doc.is_discarded()) {
    CHECK(doc.is_string());
    CHECK(doc.get<std::string>() == in);
  }
  return 0;
}
