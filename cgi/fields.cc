#include "cgi/fields.h"

namespace cgi {

namespace {

// Drops the leading "=" run of s and returns the run up to the next "=".
std::string_view next_part(std::string_view& s) {
  std::size_t start = 0;
  while (start < s.size() && s[start] == '=') ++start;
  std::size_t end = start;
  while (end < s.size() && s[end] != '=') ++end;
  std::string_view part(s.data() + start, end - start);
  s.remove_prefix(end);
  return part;
}

}  // namespace

Field parse_field(std::string_view field) {
  Field f;
  f.name = next_part(field);
  f.value = next_part(field);
  return f;
}

}  // namespace cgi
