// Splitting of a query string (or an urlencoded body) into name/value fields.
//
// Nothing is decoded: names and values are views of the bytes as received.
#pragma once

#include <string_view>

namespace cgi {

// Calls f(field) for each field of q, in order. Fields are separated by "&"
// and by line feed; empty fields are kept, so "" gives one empty field,
// "a=1&" gives "a=1" and "", and "a=1;b=2" is one field.
template <class F>
void for_each_field(std::string_view q, F&& f) {
  const char* start = q.data();
  const char* end = q.data() + q.size();
  for (const char* p = start;; ++p) {
    if (p != end && *p != '&' && *p != '\n') continue;
    f(std::string_view(start, static_cast<std::size_t>(p - start)));
    if (p == end) return;
    start = p + 1;
  }
}

struct Field {
  std::string_view name;
  std::string_view value;
  // A field is shown only when both parts are there.
  bool complete() const { return !name.empty() && !value.empty(); }
};

// The name and value of one field, with "=" as the only separator: "=" bytes
// before the name are skipped, a run of "=" after it separates it from the
// value, and whatever follows the value's own ending "=" is dropped.
//   parse_field("a=1") == {"a", "1"}, parse_field("a==1") == {"a", "1"},
//   parse_field("=1=2") == {"1", "2"}, parse_field("a=1=2") == {"a", "1"},
//   parse_field("=1") == {"1", ""}.
Field parse_field(std::string_view field);

}  // namespace cgi
