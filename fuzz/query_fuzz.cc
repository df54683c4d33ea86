// Query splitting: the fields of a query, laid end to end with their
// separators, are the query itself, and the name and value of each field
// are the runs parse_field() promises, in the field and in order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cgi/fields.h"
#include "fuzz/check.h"

namespace {

bool is_sep(char c) { return c == '&' || c == '\n'; }

// field holds "="*, the name, "="*, the value, then nothing or "=" and
// anything; name and value hold no "=" and are views into field.
void check_field(std::string_view field, const cgi::Field& f) {
  const char* begin = field.data();
  const char* end = begin + field.size();
  std::size_t at = field.find_first_not_of('=');
  if (at == std::string_view::npos) at = field.size();
  CHECK(f.name.data() == begin + at || f.name.empty());
  CHECK(f.name.data() + f.name.size() <= end);
  CHECK(f.name.find('=') == std::string_view::npos);
  at += f.name.size();
  CHECK(at == field.size() || field[at] == '=');

  std::size_t v = field.find_first_not_of('=', at);
  if (v == std::string_view::npos) v = field.size();
  CHECK(f.value.data() == begin + v || f.value.empty());
  CHECK(f.value.data() + f.value.size() <= end);
  CHECK(f.value.find('=') == std::string_view::npos);
  v += f.value.size();
  CHECK(v == field.size() || field[v] == '=');

  // A field is complete exactly when both runs are there.
  CHECK(f.complete() == (!f.name.empty() && !f.value.empty()));
  // No name means nothing but "=" bytes; no value means nothing after the
  // name but "=" bytes.
  if (f.name.empty())
    CHECK(field.find_first_not_of('=') == std::string_view::npos);
  if (f.value.empty())
    CHECK(field.find_first_not_of('=', at) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view q(reinterpret_cast<const char*>(data), size);
  std::size_t next = 0;  // where the next field must start
  std::size_t count = 0;
  cgi::for_each_field(q, [&](std::string_view field) {
    CHECK(field.data() == q.data() + next);
    CHECK(next + field.size() <= q.size());
    for (char c : field) CHECK(!is_sep(c));
    std::size_t after = next + field.size();
    // A field ends at a separator or at the end of the query.
    CHECK(after == q.size() || is_sep(q[after]));
    check_field(field, cgi::parse_field(field));
    next = after + 1;
    ++count;
  });
  // Every byte is covered: the last field ended at the end of the query.
  CHECK(next == q.size() + 1);
  std::size_t seps = 0;
  for (char c : q) seps += is_sep(c);
  CHECK(count == seps + 1);
  return 0;
}
