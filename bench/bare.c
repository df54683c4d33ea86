/*
 * The bare exec of a page: what the kernel alone costs to answer the bench's
 * request. No C library and no start-up code: the kernel maps the program
 * and jumps to _start, which writes the page's response with one write(2)
 * and ends the process with exit_group(2). RESPONSE names a header that
 * holds the bytes as `response`. For x86-64 Linux.
 */
#include RESPONSE

static long call3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "a"(n), "D"(a), "S"(b), "d"(c)
                   : "rcx", "r11", "memory");
  return r;
}

enum { kWrite = 1, kExitGroup = 231 };

__attribute__((noreturn)) void _start(void);

void _start(void) {
  long n = call3(kWrite, 1, (long)response, (long)sizeof response);
  call3(kExitGroup, n == (long)sizeof response ? 0 : 1, 0, 0);
  __builtin_unreachable();
}
