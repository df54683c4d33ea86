// HTML escaping: the output holds no byte that could open or close markup
// or an attribute value, every "&" in it begins one of the five entities,
// and reading the entities back gives the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/escape.h"
#include "fuzz/check.h"

namespace {

constexpr struct {
  std::string_view entity;
  char c;
} kEntities[] = {{"&amp;", '&'},
                 {"&lt;", '<'},
                 {"&gt;", '>'},
                 {"&quot;", '"'},
                 {"&#39;", '\''}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  cgi::escape<cgi::html_entity>(in, [&](std::string_view p) { out += p; });

  CHECK(out.find_first_of("<>\"'") == std::string::npos);
  std::string back;
  for (std::size_t i = 0; i < out.size();) {
    if (out[i] != '&') {
      back += out[i++];
      continue;
    }
    bool known = false;
    for (const auto& e : kEntities) {
      if (std::string_view(out).substr(i).starts_with(e.entity)) {
        back += e.c;
        i += e.entity.size();
        known = true;
        break;
      }
    }
    CHECK(known);
  }
  CHECK(back == in);
  return 0;
}
