// The programs and what each reads, from programs.json: one entry per page,
// for every table of tests that runs all of them (pages_test, bad_input_test,
// fastcgi_test, servers/http_test.py). Adding a page means adding its entry.
//
// An entry's members:
//   name          the page, built as NAME.cgi and NAME.fcgi
//   variables     the request's variables its response depends on; every
//                 page reads CONTENT_LENGTH to take its body, and only those
//                 that use the body list it
//   body          "discarded" (taken off the input and thrown away), "first
//                 line" (its first line of up to 999 bytes is shown) or
//                 "whole" (shown up to 64 KiB, every byte counted)
//   clock         it shows the time, in the zone TZ names
//   environment   it reads every variable it is handed
//   content_type  the value of its Content-type header
//   headers       the header lines before Content-type, in order
//   line_end      what ends each header line: "\n" or "\r\n"
//   ending        the last bytes of every complete response
//   note          what else to know, for a reader
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace test {

struct Program {
  std::string name;
  std::vector<std::string> variables;
  std::string body;
  bool clock = false;
  bool environment = false;
  std::string content_type;
  std::string header;  // the whole header block, its empty line included
  std::string ending;

  // Whether it writes HTML, where reflected bytes are escaped as HTML.
  bool html() const { return content_type.starts_with("text/html"); }
};

// Shown in test names and failures instead of the object's bytes.
void PrintTo(const Program& p, std::ostream* os);

// Every entry, in the file's order; throws when the file cannot be read.
const std::vector<Program>& programs();

}  // namespace test
