#include "cgi/fields.h"

namespace cgi {

namespace {

// Drops the leading "=" run of s and returns the run up to the next "=".
std::string_view next_part(std::string_view& s) {
  std::size_t start = s.find_first_not_of('=');
  if (start == std::string_view::npos) start = s.size();
  s.remove_prefix(start);
  std::string_view part = s.substr(0, s.find('='));
  s.remove_prefix(part.size());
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
