// Loaded into a page with LD_PRELOAD: every write(2) to standard output
// takes nothing and returns 0, as a broken device or file system may.
#include <dlfcn.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  return fd == 1 ? 0 : real(fd, buf, n);
}
