/*
 * Turns the JSON list of programs into Program records, once, on the first successful call of
 * programs(). A member missing from an entry or of the wrong type throws, so no entry is filled
 * with defaults.
 */
#include "programs.h"

#include <nlohmann/json.hpp>

#include "process.h"

namespace test {

namespace {

std::vector<Program> load() {
  std::vector<Program> all;
  for (const auto& e : nlohmann::json::parse(read_file(PROGRAMS_FILE))) {
    Program p;
    p.name = e.at("name");
    p.variables = e.at("variables");
    p.body = e.at("body");
    p.clock = e.at("clock");
    p.environment = e.at("environment");
    p.content_type = e.at("content_type");
    const std::string end = e.at("line_end");
    for (const auto& line : e.at("headers"))
      p.header += line.get<std::string>() + end;
    // The second end makes the empty line that closes the header.
    p.header += "Content-type: " + p.content_type + end + end;
    p.ending = e.at("ending");
    all.push_back(p);
  }
  return all;
}

}  // namespace

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

const std::vector<Program>& programs() {
  static const std::vector<Program> all = load();
  return all;
}

}  // namespace test
