/*
 * Checks how a request's environment and body are read: numbers and names are tried against tables
 * of cases, and bodies are sent through real pipes. After a read or a discard, the tests count
 * what is still in the pipe, which shows that the limit was kept to the byte. Some tests replace
 * state of the whole process, namely the environment array, descriptor 0 and CONTENT_LENGTH, so
 * they must run to their last lines to put it back or clear it.
 */
#include "cgi/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Request, ContentLength) {
  // Digits alone make a length. A value past 2^64 - 1 becomes 2^64 - 1 instead of wrapping, and
  // leading zeros do not count towards overflow: 25 digits ending in 18 give 18. Empty text, a
  // sign, a space or a trailing letter gives no value.
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"99999999999999999999999", 18446744073709551615u},
      {"18446744073709551616", 18446744073709551615u},
      {"9999999999999999999", 9999999999999999999u},
      {"0000000000000000000000018", 18},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"4 2", std::nullopt},
      {"0x10", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cgi::content_length(c.text), c.want) << c.text;
}

// Finds what getenv() finds, in an environment of the test's own.
TEST(Request, Variables) {
  char e0[] = "QUERY=short";
  char e1[] = "QUERY_STRING=a=1";
  char e2[] = "QUERY_STRING=second";
  char e3[] = "EMPTY=";
  char e4[] = "BARE";
  char e5[] = "";
  char e6[] = "TZ=UTC";
  char* entries[] = {e0, e1, e2, e3, e4, e5, e6, nullptr};
  char** saved = environ;
  // getenv() and cgi::variable() now search the same array. The checks below are EXPECTs, which do
  // not return, so control reaches the line that restores environ.
  environ = entries;
  const struct {
    const char* name;
    const char* want;  // nullptr: absent
  } cases[] = {
      {"QUERY_STRING", "a=1"},  // the first of two
      {"QUERY", "short"},
      {"QUERY_STRIN", nullptr},
      {"QUERY_STRINGS", nullptr},
      {"EMPTY", ""},
      {"BARE", nullptr},
      {"", nullptr},
      {"TZ", "UTC"},
      {"T", nullptr},
      {"ABSENT", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* got = cgi::variable(c.name);
    // Tells absent from empty: EMPTY must give a pointer to "", BARE, which has no equals sign, a
    // null one.
    EXPECT_EQ(got == nullptr, c.want == nullptr);
    if (got && c.want) {
      EXPECT_STREQ(got, c.want);
      EXPECT_STREQ(got, getenv(c.name));
      EXPECT_EQ(cgi::env(c.name), c.want);
    }
  }
  // Comparing the view with "" would also pass for an empty value, so the null data pointer is
  // checked.
  EXPECT_EQ(cgi::env("ABSENT").data(), nullptr);

  // The entry found changes places with the first: TZ goes from index 6 to 0 and QUERY from 0 to
  // 6. An absent name, as below, moves nothing.
  cgi::put_first("TZ");
  EXPECT_STREQ(entries[0], "TZ=UTC");
  EXPECT_STREQ(entries[6], "QUERY=short");
  cgi::put_first("ABSENT");
  EXPECT_STREQ(entries[0], "TZ=UTC");
  EXPECT_STREQ(cgi::variable("QUERY"), "short");
  environ = saved;
}

TEST(Request, BodyLimit) {
  // A valid length counts even on a terminal. Without one the body runs to the end of input,
  // except on a terminal, where it is taken as empty.
  const struct {
    std::string_view length;
    bool terminal;
    std::uint64_t want;
  } cases[] = {
      {"42", false, 42},
      {"0", false, 0},
      {"42", true, 42},
      {"", false, cgi::kToEnd},
      {"x", false, cgi::kToEnd},
      {"-1", false, cgi::kToEnd},
      {"", true, 0},
      {"x", true, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cgi::body_limit(c.length, c.terminal), c.want)
        << c.length << (c.terminal ? " on a terminal" : "");
}

struct Read {
  std::string line;
  // True when the line was longer than what was kept: for 2000 bytes, but not for exactly 999.
  bool cut;
  std::size_t left;  // bytes the reader did not take
};

// Feeds pieces into a pipe one write at a time, as a server streaming a
// body does, and reads the first line from the other end.
Read read_line(std::vector<std::string> pieces, std::uint64_t limit) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (const std::string& p : pieces) {
      EXPECT_EQ(write(fds[1], p.data(), p.size()),
                static_cast<ssize_t>(p.size()));
      // Gives the reader a chance to see this piece alone; the result must be the same if it does
      // not.
      std::this_thread::yield();
    }
    // The reader meets the end of input only once the write end is closed; with no limit it would
    // otherwise wait forever.
    close(fds[1]);
  });
  static cgi::LineBuffer buf;
  cgi::BodyLine line = cgi::read_body_line(fds[0], limit, buf);
  // Joining before the rest is read works because these bodies are at most 2000 bytes, which the
  // pipe holds without a reader.
  writer.join();
  Read r{std::string(line.text), line.cut, 0};
  char c[4096];
  for (ssize_t n; (n = read(fds[0], c, sizeof c)) > 0;)
    r.left += static_cast<std::size_t>(n);
  close(fds[0]);
  return r;
}

TEST(Request, FirstBodyLine) {
  // 999 bytes are the most a line keeps. A line feed within that is kept as part of the line; one
  // right after 999 bytes is dropped and does not count as a cut.
  const std::string a999(999, 'a');
  const std::uint64_t end = cgi::kToEnd;
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::uint64_t limit;
    std::string line;
    bool cut;
    std::size_t left;
  } cases[] = {
      {"no body", {}, end, "", false, 0},
      {"no line feed", {"x=1&y=2"}, 7, "x=1&y=2", false, 0},
      {"two lines", {"one\ntwo\n"}, 8, "one\n", false, 0},
      {"line in pieces", {"o", "n", "e", "\ntwo"}, 7, "one\n", false, 0},
      {"empty first line", {"\nrest"}, 5, "\n", false, 0},
      {"nul is kept",
       {std::string("ab\0cd\n", 6)},
       6,
       std::string("ab\0cd\n", 6),
       false,
       0},
      {"999 bytes, then a line feed", {a999 + "\nmore"}, end, a999, false, 0},
      {"999 bytes, the whole body", {a999}, end, a999, false, 0},
      {"2000 bytes", {a999 + a999 + "aa"}, 2000, a999, true, 0},
      {"2000 bytes to the end", {a999 + a999 + "aa"}, end, a999, true, 0},
      // The length ends the body, wherever the pipe's bytes end.
      {"length ends the line", {"line\nmore"}, 3, "lin", false, 6},
      {"length ends the drain", {"line\n" + a999}, 10, "line\n", false, 994},
      {"length ends a long line", {a999 + "b"}, 999, a999, false, 1},
      {"length 0", {"abc"}, 0, "", false, 3},
      {"length past the end", {"line\nmore"}, 100000, "line\n", false, 0},
  };
  for (const auto& c : cases) {
    Read r = read_line(c.pieces, c.limit);
    EXPECT_EQ(r.line, c.line) << c.name;
    EXPECT_EQ(r.cut, c.cut) << c.name;
    EXPECT_EQ(r.left, c.left) << c.name;
  }
}

TEST(Request, DiscardTakesTheBodyAndNoMore) {
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{70000},
                              std::uint64_t{200000}, cgi::kToEnd}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string body(200000, 'b');
    std::thread writer([&] {
      EXPECT_EQ(write(fds[1], body.data(), body.size()),
                static_cast<ssize_t>(body.size()));
      close(fds[1]);
    });
    cgi::discard_body(fds[0], limit);
    std::size_t left = 0;
    char c[4096];
    for (ssize_t n; (n = read(fds[0], c, sizeof c)) > 0;)
      left += static_cast<std::size_t>(n);
    // Joined only after the pipe is emptied: 200000 bytes are more than a pipe holds by default,
    // so with a small limit the writer blocks until the loop above reads the rest.
    writer.join();
    close(fds[0]);
    EXPECT_EQ(left, limit >= body.size() ? 0 : body.size() - limit) << limit;
  }
}

// drain_body() reads what a page left of the body on standard input, and
// nothing past it: 50 bytes stand in the pipe after a body of 300.
TEST(Request, DrainTakesTheRestOfTheBody) {
  enum class Take { nothing, piece, line };
  const struct {
    const char* length;  // CONTENT_LENGTH, nullptr: unset
    Take take;
    std::size_t left;  // bytes still in the pipe after the drain
  } cases[] = {
      {"300", Take::nothing, 50}, {"300", Take::piece, 50},
      {"300", Take::line, 50},    {"0", Take::nothing, 350},
      {nullptr, Take::nothing, 0}, {nullptr, Take::piece, 0},
  };
  const int saved = dup(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.length ? c.length : "(unset)") + " " +
                 std::to_string(static_cast<int>(c.take)));
    c.length ? setenv("CONTENT_LENGTH", c.length, 1)
             : unsetenv("CONTENT_LENGTH");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string sent = std::string(300, 'b') + std::string(50, 'n');
    // The 350 bytes fit in the pipe, so no writer thread is needed.
    ASSERT_EQ(write(fds[1], sent.data(), sent.size()),
              static_cast<ssize_t>(sent.size()));
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    if (c.take == Take::piece) {
      char buf[100];
      std::uint64_t left = c.length ? 300 : cgi::kToEnd;
      // The drain must allow for these 100 bytes: it takes 200 more and leaves 50. Taking 300
      // again would empty the pipe.
      EXPECT_EQ(cgi::read_body(0, left, buf, sizeof buf), sizeof buf);
    } else if (c.take == Take::line) {
      // The body has no line feed, so its length ends the line at 300, before the first 'n'.
      EXPECT_EQ(cgi::raw_body_line().text.size(), 300u);
    }
    cgi::drain_body();
    std::size_t left = 0;
    char buf[4096];
    for (ssize_t n; (n = read(0, buf, sizeof buf)) > 0;)
      left += static_cast<std::size_t>(n);
    EXPECT_EQ(left, c.left);
  }
  dup2(saved, 0);
  close(saved);
  unsetenv("CONTENT_LENGTH");
}

// Reading descriptor -1 fails, and the failure looks like an empty body: no text and no cut.
TEST(Request, UnreadableInputIsNoBody) {
  static cgi::LineBuffer buf;
  cgi::BodyLine line = cgi::read_body_line(-1, 100, buf);
  EXPECT_EQ(line.text, "");
  EXPECT_FALSE(line.cut);
}

}  // namespace
