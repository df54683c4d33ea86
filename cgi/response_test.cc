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

// Runs write() as a response and returns what reached standard output.
std::string response(const std::function<void()>& write) {
  setenv("CONTENT_LENGTH", "0", 1);  // no body to read first
  std::fflush(stdout);
  std::FILE* file = std::tmpfile();
  const int saved = dup(1);
  dup2(fileno(file), 1);
  write();
  const int status = cgi::finish("response_test");
  dup2(saved, 1);
  close(saved);
  unsetenv("CONTENT_LENGTH");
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

}  // namespace
