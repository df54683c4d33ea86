// strlen(), memchr() and memcmp() for the musl programs, which link them
// instead of musl's. musl's are portable C: its strlen() and memchr() walk
// a word at a time after a byte loop up to the word's alignment, some 60
// to 90 instructions for the short strings a page looks at (an environment
// entry, a header's value), and its memcmp() a byte at a time. These look
// at 16 bytes at once with SSE2, part of x86-64 itself, and compare 8.
//
// A load of 16 aligned bytes never crosses a page, so it cannot fault when
// one byte of it is the string's, even where the others lie past the
// string's end or before its start: their bits are masked off.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The 16 aligned bytes at p, and which of them equal those of v, as bits.
unsigned matches(std::uintptr_t p, __m128i v) {
  const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, v)));
}

}  // namespace

extern "C" {

std::size_t strlen(const char* s) {
  const auto at = reinterpret_cast<std::uintptr_t>(s);
  std::uintptr_t block = at & ~std::uintptr_t{15};
  const __m128i zero = _mm_setzero_si128();
  unsigned m = matches(block, zero) >> (at - block);
  if (m) return static_cast<std::size_t>(__builtin_ctz(m));
  for (;;) {
    block += 16;
    m = matches(block, zero);
    if (m) return block + static_cast<unsigned>(__builtin_ctz(m)) - at;
  }
}

void* memchr(const void* s, int c, std::size_t n) {
  if (n == 0) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(s);
  std::uintptr_t block = at & ~std::uintptr_t{15};
  const __m128i v = _mm_set1_epi8(static_cast<char>(c));
  // Bytes of the first block from s on, and how many of the n they are.
  unsigned m = matches(block, v) >> (at - block);
  std::size_t seen = 16 - (at - block);
  std::size_t i = 0;  // the offset from s of what m's bit 0 stands for
  for (;;) {
    if (m) {
      const std::size_t k = i + static_cast<unsigned>(__builtin_ctz(m));
      return k < n ? reinterpret_cast<void*>(at + k) : nullptr;
    }
    if (seen >= n) return nullptr;
    i = seen;
    block += 16;
    m = matches(block, v);
    seen += 16;
  }
}

int memcmp(const void* a, const void* b, std::size_t n) {
  const auto* l = static_cast<const unsigned char*>(a);
  const auto* r = static_cast<const unsigned char*>(b);
  for (; n >= 8; n -= 8, l += 8, r += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, l, 8);
    std::memcpy(&y, r, 8);
    // The first byte that differs decides: in memory order, the highest.
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; n > 0 && *l == *r; --n, ++l, ++r) {
  }
  return n > 0 ? *l - *r : 0;
}

}  // extern "C"
