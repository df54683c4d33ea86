// The request module and request-data's document. The input is a request:
// environment entries, one per line, up to an empty line, then the body.
//   - the query's fields laid end to end with "&" are the query, and each
//     field is its name, "=" and value as received;
//   - cookies are pieces of their header;
//   - a multipart body gives the same parts whatever pieces it comes in;
//   - request-data's document parses as strict JSON (UTF-8 included) and
//     counts every byte of the body it was given;
//   - both pages answer in kAnswer bytes at most, and the rows request-data
//     shows and counts as left out are every header, field and cookie.
// ASan sees every read past an input.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/decode.h"
#include "cgi/inspect.h"
#include "cgi/request.h"
#include "fuzz/check.h"

// The pages themselves, with their main renamed so that they leave
// libFuzzer's in place; this target runs page() and html_page().
#define main request_data_main
#include "inspect/request-data.cc"
#undef main
#define main request_page_main
#define page html_page
#include "inspect/request-page.cc"
#undef page
#undef main

namespace {

namespace in = cgi::inspect;

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() &&
         part.data() + part.size() <= whole.data() + whole.size();
}

void check_fields(std::string_view q) {
  std::string joined;
  std::vector<in::Field> fields = in::fields(q);
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const in::Field& f = fields[k];
    if (k > 0) joined += '&';
    joined += f.raw;
    CHECK(f.raw.find('&') == std::string_view::npos);
    std::string rebuilt(f.name);
    if (f.value) rebuilt += "=" + std::string(*f.value);
    CHECK(rebuilt == f.raw);
    CHECK(f.malformed == cgi::bad_escape(f.raw));
    CHECK(cgi::form_decode(f.raw).size() <= f.raw.size());
  }
  CHECK(joined == q);
}

void check_cookies(std::string_view header) {
  for (const in::Cookie& c : in::cookies(header)) {
    CHECK(inside(c.value, header));
    if (c.name) CHECK(inside(*c.name, header));
    CHECK(c.value.find(';') == std::string_view::npos);
  }
}

// The body as multipart with the boundary its first line names, fed whole
// and then in pieces whose sizes come from the body itself.
void check_multipart(std::string_view body) {
  std::string_view boundary = body.substr(0, body.find('\n'));
  if (boundary.size() < 3 || boundary.substr(0, 2) != "--") return;
  boundary.remove_prefix(2);
  if (!boundary.empty() && boundary.back() == '\r') boundary.remove_suffix(1);
  if (boundary.empty()) return;
  cgi::Multipart whole{boundary};
  whole.feed(body);
  whole.end();
  cgi::Multipart pieces{boundary};
  for (std::size_t i = 0, k = 0; i < body.size(); ++k) {
    std::size_t n = 1 + static_cast<unsigned char>(body[k % body.size()]) % 17;
    pieces.feed(body.substr(i, n));
    i += n;
  }
  pieces.end();
  CHECK(whole.found == pieces.found);
  CHECK(whole.problem == pieces.problem);
  CHECK(whole.parts.size() == pieces.parts.size());
  for (std::size_t k = 0; k < whole.parts.size(); ++k) {
    CHECK(whole.parts[k].name == pieces.parts[k].name);
    CHECK(whole.parts[k].filename == pieces.parts[k].filename);
    CHECK(whole.parts[k].size == pieces.parts[k].size);
    CHECK(whole.parts[k].start == pieces.parts[k].start);
    CHECK(whole.parts[k].start.size() <= cgi::kPartShown);
  }
}

// A page run on env and body, its response read back.
std::string run_page(int (*page)(), std::vector<std::string>& env,
                     std::string_view body) {
  std::vector<char*> entries;
  for (std::string& e : env) entries.push_back(e.data());
  entries.push_back(nullptr);
  char** saved_env = environ;
  environ = entries.data();

  int in_fd = memfd_create("body", 0);
  int out_fd = memfd_create("out", 0);
  CHECK(write(in_fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()));
  lseek(in_fd, 0, SEEK_SET);
  int saved_in = dup(0);
  int saved_out = dup(1);
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  int status = page();
  dup2(saved_in, 0);
  dup2(saved_out, 1);
  close(saved_in);
  close(saved_out);
  environ = saved_env;
  CHECK(status == 0);

  std::string out(static_cast<std::size_t>(lseek(out_fd, 0, SEEK_END)), '\0');
  CHECK(pread(out_fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()));
  close(in_fd);
  close(out_fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find("\n\n");
  std::string_view head = input.substr(0, split);
  std::string_view body =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 2);

  std::vector<std::string> env;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t lf = std::min(head.find('\n', at), head.size());
    std::string entry(head.substr(at, lf - at));
    // An environment entry is a C string.
    if (entry.find('\0') == std::string::npos) env.push_back(entry);
    at = lf + 1;
  }
  for (const std::string& e : env) {
    if (e.starts_with("QUERY_STRING=")) check_fields(std::string_view(e).substr(13));
    if (e.starts_with("HTTP_COOKIE=")) check_cookies(std::string_view(e).substr(12));
  }
  check_fields(body);
  check_multipart(body);

  std::uint64_t expected = body.size();
  for (const std::string& e : env) {
    if (!e.starts_with("CONTENT_LENGTH=")) continue;
    if (auto n = cgi::content_length(std::string_view(e).substr(15)))
      expected = std::min<std::uint64_t>(*n, body.size());
    break;
  }
  std::string out = run_page(page, env, body);
  const std::string_view head_block =
      "Cache-Control: no-cache\nContent-type: application/json\n\n";
  // The answer to HEAD is the header block alone, for both pages.
  const auto method = std::find_if(env.begin(), env.end(), [](const std::string& e) {
    return e.starts_with("REQUEST_METHOD=");
  });
  if (method != env.end() && *method == "REQUEST_METHOD=HEAD") {
    CHECK(out == head_block);
    out = run_page(html_page, env, body);
    CHECK(out == "Cache-Control: no-cache\nContent-type: text/html; charset=utf-8\n\n");
    return 0;
  }
  CHECK(std::string_view(out).substr(0, head_block.size()) == head_block);
  CHECK(out.size() <= in::kAnswer);
  auto doc = nlohmann::json::parse(out.substr(head_block.size()), nullptr, false);
  CHECK(!doc.is_discarded());
  CHECK(doc["body"]["length"] == expected);

  // What is shown and what is counted as left out are all there was.
  auto all = [&](const nlohmann::json& list, std::string_view count) {
    return list.size() + doc.value(count, std::uint64_t{0});
  };
  std::size_t headers = 0;
  std::optional<std::string_view> query, cookie;
  for (const std::string& e : env) {
    std::string_view v(e);
    if (v.starts_with("HTTP_") && v.find('=') != std::string_view::npos) ++headers;
    if (v.starts_with("QUERY_STRING=") && !query) query = v.substr(13);
    if (v.starts_with("HTTP_COOKIE=") && !cookie) cookie = v.substr(12);
  }
  CHECK(all(doc["headers"], "headers_left_out") == headers);
  CHECK(doc["query"]["fields"].size() +
            doc["query"].value("fields_left_out", std::uint64_t{0}) ==
        in::fields(query.value_or("")).size());
  CHECK(all(doc["cookies"], "cookies_left_out") ==
        (cookie ? in::cookies(*cookie).size() : 0));

  out = run_page(html_page, env, body);
  CHECK(out.size() <= in::kAnswer);
  CHECK(out.ends_with("</body></html>\n"));
  return 0;
}
