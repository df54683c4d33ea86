# The CGI programs on musl. A CGI program starts once per request, and most
# of a static glibc program's start is glibc's own: its tunables walk every
# environment variable and its CPU set-up traps on CPUID instructions in a
# virtual machine. musl's static start does next to nothing. So the programs are compiled with the distribution's compiler
# against musl's C headers, beside the header-only parts of its C++ library
# (the pages throw nothing and need only operator new of the C++ runtime),
# and linked statically with musl's libc.a and start files. Everything else
# stays on glibc: the FastCGI responders, which start once, the tests and
# the sanitizer and valgrind builds.
#
# Gives the interface library `musl`: whatever links it is compiled and
# linked that way.
set(MUSL_DIR /usr/lib/x86_64-linux-musl CACHE PATH
    "musl's libc.a and start files (Debian's musl-dev)")
set(MUSL_INCLUDE_DIR /usr/include/x86_64-linux-musl CACHE PATH
    "musl's C headers (Debian's musl-dev)")
if(NOT EXISTS ${MUSL_DIR}/libc.a OR NOT EXISTS ${MUSL_INCLUDE_DIR}/stdio.h)
  message(FATAL_ERROR
    "musl is missing (no ${MUSL_DIR}/libc.a): script/bootstrap installs it "
    "(Debian's musl-tools and musl-dev). Without musl, build the CGI programs "
    "on glibc: cmake --workflow --preset glibc")
endif()

# The compiler's own header folders, in its order, but for those of the
# system's glibc: the C++ library's first, musl's C headers, then the
# compiler's (stddef.h, intrinsics).
set(cxx_dirs)
set(compiler_dirs)
foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  if(dir MATCHES "/c\\+\\+/")
    list(APPEND cxx_dirs "SHELL:-isystem ${dir}")
  elseif(NOT dir MATCHES "^/usr(/local)?/include")
    list(APPEND compiler_dirs "SHELL:-isystem ${dir}")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE MUSL_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

add_library(musl INTERFACE)
target_compile_options(musl INTERFACE
  -nostdinc ${cxx_dirs} "SHELL:-isystem ${MUSL_INCLUDE_DIR}" ${compiler_dirs}
  # The C++ library's configuration asks for glibc's version macro and
  # names glibc's locale type; musl has neither.
  "-D__GLIBC_PREREQ(major,minor)=0" -D__locale_t=locale_t
  # No libstdc++ is linked (cgi/musl_runtime.cc has the little the pages
  # call), and with it no unwinder; nothing of ours throws. So no unwind
  # tables either: 5 KiB of the request pages' 127 KiB of code and
  # constants, which then stay within two windows of the kernel's 64 KiB
  # fault-around, two page faults.
  -fno-exceptions -fno-asynchronous-unwind-tables
  # Every page a start touches costs a fault: the large buffers go after
  # all small variables, ours and libc's, so that those share one page.
  # (clang has no such threshold.)
  $<$<CXX_COMPILER_ID:GNU>:-mcmodel=medium -mlarge-data-threshold=4096>
  # The programs are not position-independent (-static links them at one
  # address), so their constant tables of pointers, such as the request
  # pages' meta-variables, need no relocation: they go in read-only data,
  # beside the code, and not on a page of their own (.data.rel.ro).
  -fno-pie)
# The start files before the program's objects, libc and libgcc after.
# The code in the segment of the headers and the constants, as in the bare
# exec: one mapping and one fault fewer than a segment of its own.
target_link_options(musl INTERFACE
  -static -nostdlib -Wl,-z,noseparate-code ${MUSL_DIR}/crt1.o ${MUSL_DIR}/crti.o)
target_link_libraries(musl INTERFACE
  ${MUSL_DIR}/libc.a ${MUSL_LIBGCC} ${MUSL_DIR}/crtn.o)
