// The few calls into the C++ runtime that the header-only parts of the C++
// library make, for the musl programs, which link no libstdc++ (the
// distribution's is built for glibc and needs glibc's internals). The
// programs are compiled without exceptions; what would throw one here
// (memory that cannot be had, a string past its largest size) ends a glibc
// program too, as an exception nothing catches. Here it ends with one line
// on standard error and abort(), and no page reaches it in a working run.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

[[noreturn]] void fail(const char* what) {
  const char* parts[] = {"the page cannot go on: ", what, "\n"};
  for (const char* p : parts) {
    if (::write(2, p, std::strlen(p)) < 0) break;
  }
  std::abort();
}

// A CGI program answers one request and exits, and the exit frees its
// memory: what the pages allocate comes from one arena that is never given
// back, without malloc's bookkeeping or its system calls (musl's malloc
// maps a region for each size of block and unmaps it when the last block
// goes, at the page's end). Its pages cost a fault only once touched;
// past it, malloc. Its first blocks are the bytes the build sets aside
// after the output's buffer (cgi/response.cc), on that buffer's last page,
// which the request pages' answers touch anyway: those pages allocate
// 2,496 bytes on the bench's request. Past them, blocks are taken from
// the arena's first page boundary on, so that a few KiB more touch one
// page, not two; the array itself is not aligned to a page, which would
// take the large buffers before it off the page of the small variables
// (cmake/musl.cmake).
constexpr std::size_t kPage = 4096;
constexpr std::size_t kArena = 1 << 20;
alignas(16) char arena[kArena + kPage];
std::size_t arena_used = 0;

std::size_t first_used = 0;  // of the first blocks

}  // namespace

namespace cgi::detail {
extern char* const first_blocks;
extern const std::size_t first_blocks_size;
}  // namespace cgi::detail

namespace {

char* arena_start() {
  const auto at = reinterpret_cast<std::uintptr_t>(arena);
  return arena + ((kPage - at % kPage) % kPage);
}

bool in_arena(const void* p) {
  using cgi::detail::first_blocks;
  using cgi::detail::first_blocks_size;
  const char* c = static_cast<const char*>(p);
  return (c >= arena && c < arena + sizeof arena) ||
         (c >= first_blocks && c < first_blocks + first_blocks_size);
}

}  // namespace

void* operator new(std::size_t n) {
  const std::size_t size = n == 0 ? 16 : (n + 15) & ~std::size_t{15};
  if (size >= n && size <= cgi::detail::first_blocks_size - first_used) {
    void* p = cgi::detail::first_blocks + first_used;
    first_used += size;
    return p;
  }
  if (size >= n && size <= kArena - arena_used) {
    void* p = arena_start() + arena_used;
    arena_used += size;
    return p;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  fail("out of memory");
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  if (!in_arena(p)) std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept {
  ::operator delete(p);
}

namespace std {

void __throw_bad_alloc() { fail("out of memory"); }
void __throw_bad_array_new_length() { fail("array too long"); }
void __throw_length_error(const char* what) { fail(what); }
void __throw_logic_error(const char* what) { fail(what); }
void __throw_out_of_range_fmt(const char* what, ...) { fail(what); }

}  // namespace std
