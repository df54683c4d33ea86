// The first body line: whatever the body and however the server feeds it
// into the pipe, the line is the body's first bytes up to and including the
// first line feed, at most 999 of them and never past the length; it is cut
// only when the line goes on past them; and the page takes exactly the body
// off the pipe: the length, or everything when there is none.
//
// Input: a flags byte (bit 0: CONTENT_LENGTH is set), two bytes of length,
// one byte of piece size for the writes into the pipe, then the bytes the
// server writes into the pipe.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
  std::uint64_t limit = cgi::kToEnd;
  if (data[0] & 1) limit = std::uint64_t{data[1]} << 8 | data[2];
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
  cgi::BodyLine line = cgi::read_body_line(fds[0], limit, buf);
  writer.join();
  std::size_t consumed = body.size() - left_in(fds[0]);
  close(fds[0]);

  std::string_view taken =
      body.substr(0, std::min<std::uint64_t>(limit, body.size()));
  std::string_view want = taken.substr(0, 999);
  std::size_t lf = want.find('\n');
  if (lf != std::string_view::npos) want = want.substr(0, lf + 1);
  CHECK(line.text.data() == buf);
  CHECK(line.text == want);
  CHECK(line.cut == (lf == std::string_view::npos && taken.size() > 999 &&
                     taken[999] != '\n'));
  CHECK(consumed == taken.size());
  return 0;
}
