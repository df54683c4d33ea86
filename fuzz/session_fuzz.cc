// The marker test: a Cookie header ends the session exactly when the marker
// stands somewhere in it, byte for byte; adding the marker anywhere ends it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cgi/session.h"
#include "fuzz/check.h"

namespace {

// The plain search, position by position.
bool contains_marker(std::string_view s) {
  const std::string_view m = cgi::kSessionMarker;
  for (std::size_t i = 0; i + m.size() <= s.size(); ++i)
    if (std::memcmp(s.data() + i, m.data(), m.size()) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view cookie(reinterpret_cast<const char*>(data), size);
  CHECK(cgi::session_ended(cookie) == contains_marker(cookie));

  std::string with(cookie);
  with.insert(size ? data[0] % (size + 1) : 0, cgi::kSessionMarker);
  CHECK(cgi::session_ended(with));
  return 0;
}
