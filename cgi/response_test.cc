#include "cgi/response.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cgi/escape.h"

namespace {

// The output buffer's size (response.cc): what fills it up to a place.
constexpr std::size_t kBuffer = 1 << 16;

// Runs write() as a response to a request of method (none: no
// REQUEST_METHOD) and returns what reached standard output.
std::string response(const std::function<void()>& write,
                     const char* method = nullptr) {
  setenv("CONTENT_LENGTH", "0", 1);  // no body to read first
  method ? setenv("REQUEST_METHOD", method, 1) : unsetenv("REQUEST_METHOD");
  std::fflush(stdout);
  std::FILE* file = std::tmpfile();
  const int saved = dup(1);
  dup2(fileno(file), 1);
  write();
  const int status = cgi::finish("response_test");
  dup2(saved, 1);
  close(saved);
  unsetenv("CONTENT_LENGTH");
  unsetenv("REQUEST_METHOD");
  EXPECT_EQ(status, 0);
  std::string out;
  std::rewind(file);
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;)
    out.append(buf, n);
  std::fclose(file);
  return out;
}

// A value that does not fit in the room left in the buffer is escaped in
// parts, the buffer written out between them. Wherever the room ends, the
// value must come out as one escape of it would: no character split
// between parts (a UTF-8 one would become two U+FFFD), none lost.
TEST(Response, ValueCutByTheBufferEndComesOutWhole) {
  // Escapes of up to six bytes, characters of two to four bytes, one with
  // stray continuation bytes after it, and ill-formed sequences.
  const std::string value =
      "a\"\n\x01<&'\xf0\x9f\x98\x80\x80\x80\xe2\x82\xac\xc3\xa9z\xe0\x80"
      "\xf0\x9f\x98\xff\xed\xa0\x80\xc3";
  std::vector<char> buf(cgi::kEscapedMost * value.size());
  bool text_valid = true;
  const std::string text(buf.data(),
                         cgi::escape_json_text(value, buf.data(), text_valid));
  const std::string json(buf.data(), cgi::escape_json(value, buf.data()));
  const std::string html(buf.data(), cgi::escape_html(value, buf.data()));
  for (std::size_t room = 0; room <= cgi::kEscapedMost * value.size();
       ++room) {
    SCOPED_TRACE("room " + std::to_string(room));
    const std::string filler(kBuffer - room, 'f');
    bool valid = true;
    ASSERT_EQ(response([&] {
                cgi::put(filler);
                valid = cgi::put_json_text(value);
              }),
              filler + text);
    EXPECT_EQ(valid, text_valid);
    ASSERT_EQ(response([&] {
                cgi::put(filler);
                cgi::put_json(value);
              }),
              filler + json);
    ASSERT_EQ(response([&] {
                cgi::put(filler);
                cgi::put_html(value);
              }),
              filler + html);
  }
}

// The answer to HEAD is the header block alone, through the empty line
// that ends it, however the lines end and wherever the buffer's end cuts
// them: a carriage return or a line feed at the end of one write and the
// rest in the next. A line that only starts with a carriage return, or a
// line feed after one within a line, ends nothing.
TEST(Response, HeadIsTheHeaderBlockAlone) {
  const struct {
    std::string head;  // after the filler line
    std::string body;
  } cases[] = {
      {"Content-type: text/html\n\n", "<html>\n\n</html>"},
      {"Content-type: text/html\r\n\r\n", "<html>\r\n\r\n</html>"},
      {"Status: 200\r\nContent-type: a/b\n\n", "x"},
      {"Content-type: a/b\n\r\n", "\r\n"},
      {"X-A: \r\r\n\rX-B: 1\nContent-type: a/b\n\n", "\n"},
  };
  for (const auto& c : cases) {
    for (std::size_t end = kBuffer - 4; end <= kBuffer + 4; ++end) {
      SCOPED_TRACE(testing::PrintToString(c.head) + " ending at " +
                   std::to_string(end));
      // A first header line that ends where the empty line then ends.
      const std::size_t fill = end - c.head.size() - 9;
      const std::string head = "X-Fill: " + std::string(fill, 'f') + "\n" + c.head;
      ASSERT_EQ(head.size(), end);
      auto write = [&] {
        cgi::put(head);
        cgi::put(c.body);
        cgi::put_html(std::string(3 * kBuffer, '<'));
      };
      ASSERT_EQ(response(write, "HEAD"), head);
      const std::string whole = response(write, "GET");
      EXPECT_EQ(whole.size(), head.size() + c.body.size() + 12 * kBuffer);
      EXPECT_EQ(whole.substr(0, head.size() + c.body.size()), head + c.body);
    }
  }
  // Only the method "HEAD" as it stands.
  const std::string whole = "Content-type: a/b\n\nbody";
  for (const char* method : {"GET", "head", "HEAD ", "HEA", "HEADS", ""})
    EXPECT_EQ(response([&] { cgi::put(whole); }, method), whole) << method;
  EXPECT_EQ(response([&] { cgi::put(whole); }), whole);
}

}  // namespace

// Decimal numbers as they are written, the largest count included, and
// wherever the buffer's end falls in the digits.
TEST(Response, DecimalNumbers) {
  const struct {
    std::uint64_t n;
    const char* digits;
  } cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {1024, "1024"},
               {18446744073709551615u, "18446744073709551615"}};
  for (const auto& c : cases) {
    EXPECT_EQ(response([&] { cgi::put_decimal(c.n); }), c.digits);
    for (std::size_t room : {0u, 1u, 5u, 256u, 300u}) {
      const std::string filler(kBuffer - room, 'f');
      EXPECT_EQ(response([&] {
                  cgi::put(filler);
                  cgi::put_decimal(c.n);
                }),
                filler + c.digits)
          << "room " << room;
    }
  }
}

// Literals joined into one piece come out as they would one after another,
// the empty one too, wherever the buffer's end falls in them.
TEST(Response, LiteralsJoined) {
  const std::string joined = "<td>MUST</td>";
  for (std::size_t room : {0u, 3u, 13u, 256u, 300u}) {
    const std::string filler(kBuffer - room, 'f');
    EXPECT_EQ(response([&] {
                cgi::put(filler);
                cgi::put<"<td>", "", "MUST", "</td>">();
              }),
              filler + joined)
        << "room " << room;
  }
}
