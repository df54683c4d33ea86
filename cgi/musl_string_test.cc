// strlen(), memchr() and memcmp() of musl_string.cc, linked as the musl
// programs link them, against byte-by-byte loops: every start of a 16-byte
// block, every length up to 80 and every place of what they look for, so
// that each path of the block-wise code (a first block cut by the start, a
// match before or past n, one in a later block) is taken. No test framework:
// the musl programs link no C++ library, so this one reports and exits.
#include <cstdio>
#include <cstring>

namespace {

int failures = 0;

void expect(bool ok, const char* what, std::size_t start, std::size_t n,
            std::size_t at) {
  if (ok) return;
  if (++failures <= 10)
    std::printf("%s wrong: start %zu, length %zu, at %zu\n", what, start, n,
                at);
}

int sign(int x) { return (x > 0) - (x < 0); }

}  // namespace

int main() {
  alignas(16) static char a[256];
  alignas(16) static char b[256];
  for (std::size_t start = 0; start < 16; ++start) {
    for (std::size_t n = 0; n <= 80; ++n) {
      char* s = a + start;
      // strlen: a string of n bytes, bytes that are not zero around it.
      std::memset(a, 'x', sizeof a);
      s[n] = '\0';
      expect(std::strlen(s) == n, "strlen", start, n, n);

      for (std::size_t at = 0; at <= n + 16; ++at) {
        // memchr: one 'y' at at, found only when at < n.
        std::memset(a, 'x', sizeof a);
        s[at] = 'y';
        const void* want = at < n ? s + at : nullptr;
        expect(std::memchr(s, 'y', n) == want, "memchr", start, n, at);
        // The byte is read as unsigned char.
        s[at] = '\xe9';
        want = at < n ? s + at : nullptr;
        expect(std::memchr(s, 0xe9, n) == want, "memchr of 0xe9", start, n,
               at);
      }

      // memcmp: equal, then differing first at at, each way round, with a
      // byte from the high half so that the order is by unsigned bytes.
      std::memset(a, 'x', sizeof a);
      std::memset(b, 'x', sizeof b);
      char* t = b + (start * 7) % 16;
      expect(std::memcmp(s, t, n) == 0, "memcmp of equal", start, n, n);
      for (std::size_t at = 0; at < n; ++at) {
        s[at] = '\xe9';
        expect(sign(std::memcmp(s, t, n)) == 1, "memcmp", start, n, at);
        expect(sign(std::memcmp(t, s, n)) == -1, "memcmp", start, n, at);
        // A later difference the other way round does not count.
        if (at + 1 < n) {
          t[at + 1] = '\xff';
          expect(sign(std::memcmp(s, t, n)) == 1, "memcmp", start, n, at);
          t[at + 1] = 'x';
        }
        s[at] = 'x';
      }
    }
  }
  if (failures) std::printf("%d failures\n", failures);
  return failures ? 1 : 0;
}
