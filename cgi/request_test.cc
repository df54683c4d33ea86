#include "cgi/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Request, ContentLength) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"99999999999999999999999", 18446744073709551615u},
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

struct Read {
  std::string line;
  std::size_t left;  // bytes the reader did not take
};

// Feeds pieces into a pipe one write at a time, as a server streaming a
// body does, and reads the first line from the other end.
Read read_line(std::vector<std::string> pieces,
               std::optional<std::uint64_t> length) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (const std::string& p : pieces) {
      EXPECT_EQ(write(fds[1], p.data(), p.size()),
                static_cast<ssize_t>(p.size()));
      std::this_thread::yield();
    }
    close(fds[1]);
  });
  static cgi::LineBuffer buf;
  Read r{std::string(cgi::read_body_line(fds[0], length, buf)), 0};
  writer.join();
  char c[4096];
  for (ssize_t n; (n = read(fds[0], c, sizeof c)) > 0;)
    r.left += static_cast<std::size_t>(n);
  close(fds[0]);
  return r;
}

TEST(Request, FirstBodyLine) {
  const std::string a999(999, 'a');
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<std::uint64_t> length;
    std::string line;
    std::size_t left;
  } cases[] = {
      {"no body", {}, std::nullopt, "", 0},
      {"no line feed", {"x=1&y=2"}, 7, "x=1&y=2", 0},
      {"two lines", {"one\ntwo\n"}, 8, "one\n", 0},
      {"line in pieces", {"o", "n", "e", "\ntwo"}, 7, "one\n", 0},
      {"empty first line", {"\nrest"}, 5, "\n", 0},
      {"999 bytes then a line feed", {a999 + "\n"}, 1000, a999, 0},
      {"2000 bytes", {a999 + a999 + "aa"}, 2000, a999, 0},
      {"nul ends the text", {std::string("ab\0cd\n", 6)}, 6, "ab", 0},
      {"nul first", {std::string("\0ab", 3)}, 3, "", 0},
      // Without a length only the line read takes bytes off the pipe.
      {"no length", {a999 + a999}, std::nullopt, a999, 999},
      // The line read itself may take up to 999 bytes, past the length.
      {"short length", {"line\n" + a999}, 10, "line\n", 5},
      {"length past the end", {"line\nmore"}, 100000, "line\n", 0},
  };
  for (const auto& c : cases) {
    Read r = read_line(c.pieces, c.length);
    EXPECT_EQ(r.line, c.line) << c.name;
    EXPECT_EQ(r.left, c.left) << c.name;
  }
}

TEST(Request, UnreadableInputIsNoBody) {
  static cgi::LineBuffer buf;
  EXPECT_EQ(cgi::read_body_line(-1, 100, buf), "");
}

}  // namespace
