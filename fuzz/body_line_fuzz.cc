// The first body line: whatever the body and however the server feeds it
// into the pipe, the line is the body's first bytes up to and including the
// first line feed, at most 999 of them, cut at the first NUL; and the page
// takes the body off the pipe up to CONTENT_LENGTH, never much further.
//
// Input: a flags byte (bit 0: CONTENT_LENGTH is set), two bytes of length,
// one byte of piece size for the writes into the pipe, then the body.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

#include "cgi/request.h"
#include "fuzz/check.h"

namespace {

// Everything still in the pipe after the reader is done.
std::size_t left_in(int fd) {
  std::size_t left = 0;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    left += static_cast<std::size_t>(n);
  return left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 4) return 0;
  std::optional<std::uint64_t> length;
  if (data[0] & 1) length = std::uint64_t{data[1]} << 8 | data[2];
  std::size_t piece = data[3] ? data[3] : 4096;
  std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);
  // The pipe holds 64 KiB; the fuzzer's inputs are far smaller, so the
  // writer never waits for the reader.
  if (body.size() > 60000) return 0;

  int fds[2];
  CHECK(pipe(fds) == 0);
  std::thread writer([&] {
    for (std::string_view rest = body; !rest.empty();) {
      std::size_t n = std::min(piece, rest.size());
      CHECK(write(fds[1], rest.data(), n) == static_cast<ssize_t>(n));
      rest.remove_prefix(n);
    }
    close(fds[1]);
  });
  static cgi::LineBuffer buf;
  std::string_view line = cgi::read_body_line(fds[0], length, buf);
  writer.join();
  std::size_t consumed = body.size() - left_in(fds[0]);
  close(fds[0]);

  std::string_view want = body.substr(0, 999);
  if (std::size_t lf = want.find('\n'); lf != std::string_view::npos)
    want = want.substr(0, lf + 1);
  std::size_t line_end = want.size();
  want = want.substr(0, want.find('\0'));
  CHECK(line.size() <= 999);
  CHECK(line.data() == buf);
  CHECK(line == want);

  // The line read took the line at least, and 999 bytes at the most; the
  // drain takes the rest up to the length.
  CHECK(consumed >= line_end);
  std::size_t read_max = std::min<std::size_t>(body.size(), 999);
  if (length) {
    std::size_t drained = std::min<std::size_t>(body.size(), *length);
    CHECK(consumed >= drained);
    CHECK(consumed <= std::max(drained, read_max));
  } else {
    CHECK(consumed <= read_max);
  }
  return 0;
}
