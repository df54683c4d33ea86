// peak_rss PROGRAM: runs PROGRAM with this process's environment and
// descriptors, exits as it did, and writes on descriptor 3 the largest
// resident set it reached, in KiB.
//
// A page forked from the test itself would count the test's memory too:
// the child of fork() holds the parent's pages, and ru_maxrss keeps that
// peak across execve(). Forked from this small program, the page counts
// little more than its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 125;
  const unsigned alarm_left = alarm(0);  // the test's limit, for the page
  const pid_t pid = fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    close(3);
    alarm(alarm_left);
    execve(argv[1], argv + 1, environ);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) return 126;
  dprintf(3, "%ld\n", usage.ru_maxrss);
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WEXITSTATUS(status);
}
