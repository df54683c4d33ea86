/*
 * Turns the folder tree under CASES_DIR into test parameters, requests and expected responses.
 * all_cases() lists the page and folder pairs that the other functions take, and each of those
 * reads its files from the case's folder when called. A missing env or stdin file gives an empty
 * environment or body, while a malformed escape in env throws.
 */
#include "cases.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <tuple>

namespace fs = std::filesystem;

namespace test {

namespace {

// A file that exists but is empty gives an empty string, not absent.
std::string optional_file(const fs::path& p, const std::string& absent) {
  return fs::exists(p) ? read_file(p) : absent;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::runtime_error(std::string("bad hex digit ") + c);
}

// One entry per line, with \n \r \t \\ and \xHH standing for their bytes.
std::vector<std::string> parse_env(const std::string& text) {
  std::vector<std::string> env;
  std::string entry;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      env.push_back(entry);
      entry.clear();
    } else if (c == '\\' && i + 1 < text.size()) {
      char e = text[++i];
      switch (e) {
        case 'n': entry += '\n'; break;
        case 'r': entry += '\r'; break;
        case 't': entry += '\t'; break;
        case '\\': entry += '\\'; break;
        case 'x':
          // Both digits must be there: \x3c adds 3 * 16 + 12 = 60, the byte "<".
          if (i + 2 >= text.size()) throw std::runtime_error("short \\x");
          entry += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
          i += 2;
          break;
        default: throw std::runtime_error(std::string("bad escape \\") + e);
      }
    } else {
      entry += c;
    }
  }
  // The last line may lack its newline; a blank line before it still becomes an empty entry.
  if (!entry.empty()) env.push_back(entry);
  return env;
}

}  // namespace

void PrintTo(const Case& c, std::ostream* os) { *os << c.dir.string(); }

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const auto& group : fs::directory_iterator(CASES_DIR)) {
    if (!group.is_directory()) continue;
    for (const auto& c : fs::directory_iterator(group.path())) {
      if (!c.is_directory()) continue;
      for (const auto& f : fs::directory_iterator(c.path())) {
        const fs::path name = f.path().filename();
        if (name == "stdout") {
          // A plain stdout belongs to the page the group folder is named after; PAGE.stdout names
          // its own page, so one folder can give several cases.
          cases.push_back({group.path().filename(), c.path()});
        } else if (name.extension() == ".stdout") {
          cases.push_back({name.stem(), c.path()});
        }
      }
    }
  }
  // Directory iteration has no specified order, so sorting keeps the test order stable.
  std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) {
    return std::tie(a.dir, a.page) < std::tie(b.dir, b.page);
  });
  return cases;
}

Request request(const Case& c) {
  Request req;
  req.env = parse_env(optional_file(c.dir / "env", {}));
  req.body = optional_file(c.dir / "stdin", {});
  return req;
}

std::string expected_stdout(const Case& c) {
  const fs::path own = c.dir / (c.page + ".stdout");
  std::string out = read_file(fs::exists(own) ? own : c.dir / "stdout");
  const fs::path css = c.dir.parent_path() / (c.page + ".css");
  const std::string tags = "<style>\n</style>";
  // The style sheet goes in after "<style>\n", 8 bytes past the match, and only at the first empty
  // pair.
  if (auto at = out.find(tags); fs::exists(css) && at != std::string::npos)
    out.insert(at + tags.find('\n') + 1, read_file(css));
  return out;
}

std::string case_file(const Case& c, const char* name,
                      const std::string& absent) {
  return optional_file(c.dir / name, absent);
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name =
      info.param.page + "__" + info.param.dir.filename().string();
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

}  // namespace test
