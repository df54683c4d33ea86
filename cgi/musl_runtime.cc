// The few calls into the C++ runtime that the header-only parts of the C++
// library make, for the musl programs, which link no libstdc++ (the
// distribution's is built for glibc and needs glibc's internals). The
// programs are compiled without exceptions; what would throw one here
// (memory that cannot be had, a string past its largest size) ends a glibc
// program too, as an exception nothing catches. Here it ends with one line
// on standard error and abort(), and no page reaches it in a working run.
#include <unistd.h>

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

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  fail("out of memory");
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace std {

void __throw_bad_alloc() { fail("out of memory"); }
void __throw_bad_array_new_length() { fail("array too long"); }
void __throw_length_error(const char* what) { fail(what); }
void __throw_logic_error(const char* what) { fail(what); }
void __throw_out_of_range_fmt(const char* what, ...) { fail(what); }

}  // namespace std
