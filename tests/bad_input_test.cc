// Hostile and broken requests against every page, run as real processes:
// the largest values the kernel passes, floods of fields and environment
// entries, NUL and invalid UTF-8, CR and LF in every reflected value, no
// environment, no stdin, a 10 MB body, and standard output that fails.
// Whatever comes in, a page ends by itself, keeps its header block exactly
// as fixed, and either writes its whole response and exits 0 or exits
// non-zero with one line on standard error saying why.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.h"
#include "programs.h"

namespace {

using test::Program;
using test::Request;
using test::Response;
using test::Sink;

// Every variable some page writes back into its response, but the length,
// which says how much body there is.
std::vector<std::string> reflected() {
  std::vector<std::string> names;
  for (const Program& p : test::programs())
    for (const std::string& v : p.variables)
      if (v != "CONTENT_LENGTH" &&
          std::find(names.begin(), names.end(), v) == names.end())
        names.push_back(v);
  return names;
}

// Markup that must never come out raw: a page that lets it through did not
// escape what it reflected.
const std::string kMarkup = "<x>";

// The longest string the kernel lets one environment entry be, with its
// final NUL (MAX_ARG_STRLEN).
constexpr std::size_t kMaxEntry = 128 * 1024;

// The entry NAME=value with value made of pattern, repeated and cut so that
// the entry and its NUL take exactly kMaxEntry bytes.
std::string largest(const std::string& name, const std::string& pattern) {
  std::string e = name + "=";
  while (e.size() < kMaxEntry - 1) e += pattern;
  e.resize(kMaxEntry - 1);
  return e;
}

// The environment of an ordinary request, every reflected variable set to
// value.
std::vector<std::string> reflecting(const std::string& value) {
  std::vector<std::string> env = {"GATEWAY_INTERFACE=CGI/1.1",
                                  "SERVER_NAME=localhost"};
  for (const std::string& name : reflected()) env.push_back(name + "=" + value);
  return env;
}

// A request with env and body, and CONTENT_LENGTH telling the body's size
// when length is set.
Request request(std::vector<std::string> env, std::string body = {},
                bool length = false) {
  Request req;
  if (length) env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
  req.env = std::move(env);
  req.body = std::move(body);
  return req;
}

struct Input {
  std::string name;
  Request req;
};

std::vector<Input> inputs() {
  std::vector<Input> in;

  std::vector<std::string> biggest = {"GATEWAY_INTERFACE=CGI/1.1"};
  for (const std::string& name : reflected())
    biggest.push_back(largest(name, kMarkup + "&\"'\r\n=\xff&a=b;"));
  in.push_back(
      {"every reflected value at the kernel's limit", request(biggest)});

  // 99,999 separators, both kinds, and a complete field in every tenth.
  std::string fields;
  for (int i = 0; i < 100000; ++i) {
    if (i) fields += i % 2 ? '&' : '\n';
    if (i % 10 == 0) fields += "a=<";
  }
  in.push_back({"100,000 fields", request(reflecting(fields))});

  in.push_back({"NUL in the body",
                request(reflecting("a=1"),
                        std::string("x=") + kMarkup + '\0' + "<y>\nz", true)});

  const std::string invalid = "\xff\xfe\xc0\xaf\xed\xa0\x80\xf8\x88\x80\x80";
  in.push_back({"invalid UTF-8", request(reflecting("a=" + invalid + kMarkup),
                                         "b=" + invalid + "\n", true)});

  // Each attempt to end the header block early and add headers of its own.
  const std::string split =
      "a=1\r\nSet-Cookie: evil=1\r\n\r\n" + kMarkup + "\nStatus: 302\n\n";
  in.push_back(
      {"CR and LF in every value", request(reflecting(split), split, true)});
  // The same as the name of a form posted from the site: no cookie comes of
  // it.
  in.push_back({"CR and LF in a posted name",
                request({"REQUEST_METHOD=POST", "HTTP_HOST=site",
                         "HTTP_ORIGIN=http://site"},
                        "username=" + split, true)});

  std::vector<std::string> crowd = reflecting("a=1");
  for (int i = 0; i < 10000; ++i)
    crowd.push_back("HTTP_X_" + std::to_string(i) + "=" + kMarkup + "\r\n");
  in.push_back({"10,000 environment entries", request(crowd)});

  in.push_back({"no environment at all", request({})});

  Request closed = request(reflecting("a=1"));
  closed.source = test::Source::kClosed;
  in.push_back({"stdin closed", closed});

  const std::string big = "x=1\n" + std::string(10 << 20, 'y');
  in.push_back({"10 MB body with CONTENT_LENGTH",
                request(reflecting("a=1"), big, true)});
  in.push_back({"10 MB body without CONTENT_LENGTH",
                request(reflecting("a=1"), big, false)});
  return in;
}

// The bytes up to and including the first empty line ("\n" or "\r\n"), as
// a server reads the header block; all of out when there is none.
std::string header_block(const std::string& out) {
  for (std::size_t at = 0; at < out.size();) {
    std::size_t lf = out.find('\n', at);
    if (lf == std::string::npos) break;
    if (lf == at || (lf == at + 1 && out[at] == '\r'))
      return out.substr(0, lf + 1);
    at = lf + 1;
  }
  return out;
}

// Standard error without the "<empty field>" lines the query page logs.
std::string without_field_notes(const std::string& err) {
  const std::string note = "<empty field>\n";
  std::string rest;
  for (std::size_t at = 0; at < err.size();) {
    if (err.compare(at, note.size(), note) == 0) {
      at += note.size();
    } else {
      rest += err[at++];
    }
  }
  return rest;
}

// Whether s can be a JSON string at all: the parser rejects invalid UTF-8,
// which the page passes through as it is.
bool valid_utf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

const struct {
  Sink sink;
  const char* name;
  const char* reason;  // empty: the response must get out
} kSinks[] = {
    {Sink::kCapture, "stdout captured", ""},
    {Sink::kFull, "stdout to /dev/full", "No space left on device"},
    {Sink::kClosedPipe, "stdout a pipe with no reader", "Broken pipe"},
    {Sink::kClosed, "stdout closed", "Bad file descriptor"},
};

class BadInput : public testing::TestWithParam<Program> {};

TEST_P(BadInput, CompleteResponseOrOneLineAndFailure) {
  const Program& page = GetParam();
  for (const Input& input : inputs()) {
    for (const auto& s : kSinks) {
      SCOPED_TRACE(input.name + ", " + s.name);
      Request req = input.req;
      req.sink = s.sink;
      Response r = test::run(test::page(page.name), req);
      ASSERT_EQ(r.signal, 0) << "stderr: " << r.err.substr(0, 2000);
      std::string err = without_field_notes(r.err);

      if (*s.reason) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(err, page.name + ": write error: " + s.reason + "\n");
        continue;
      }
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(err, "");
      EXPECT_EQ(header_block(r.out), page.header);
      EXPECT_TRUE(r.out.ends_with(page.ending))
          << "ends with: "
          << r.out.substr(r.out.size() -
                          std::min<std::size_t>(r.out.size(), 200));
      if (page.html()) {
        EXPECT_EQ(r.out.find(kMarkup), std::string::npos)
            << "raw markup let through";
      }

      // Every page takes the whole body, with a length or without.
      EXPECT_EQ(r.consumed, req.source == test::Source::kClosed
                                ? 0
                                : static_cast<long>(req.body.size()));

      if (page.name == "variable-dump") {
        EXPECT_EQ(test::count(r.out, "\n<br/>"), req.env.size())
            << "not every entry listed once";
      }
      if (page.name == "request-data") {
        // Whatever the bytes, the document parses and nothing is lost.
        auto doc = nlohmann::json::parse(r.out.substr(page.header.size()),
                                         nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << "not a JSON document";
        EXPECT_EQ(doc["body"]["length"], req.source == test::Source::kClosed
                                             ? 0
                                             : req.body.size());
      }
      if (page.name == "greeting-data") {
        std::string addr;
        for (const std::string& e : req.env)
          if (e.starts_with("REMOTE_ADDR=")) addr = e.substr(12);
        if (valid_utf8(addr)) {
          auto doc = nlohmann::json::parse(r.out.substr(page.header.size()),
                                           nullptr, false);
          ASSERT_FALSE(doc.is_discarded()) << "not a JSON document";
          EXPECT_EQ(doc["currentIP"], addr);
        }
      }
    }
  }
}

std::string page_name(const testing::TestParamInfo<Program>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryPage, BadInput,
                         testing::ValuesIn(test::programs()), page_name);

// The first case is the largest the kernel takes: one byte more and the
// page cannot even be started.
TEST(KernelLimit, OneByteMoreIsRefused) {
  Request req;
  req.env = {largest("QUERY_STRING", "a") + "a"};
  EXPECT_EQ(test::run(test::page("query-mirror"), req).status, 127);
}

}  // namespace
