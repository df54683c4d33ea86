/*
 * Starts programs the way a CGI server does, one at a time and taking
 * turns, and measures each start from the spawn to the end of its wait.
 *
 *   turns ROUNDS PER BODY PROGRAM...
 *     Each round runs every program PER times, one start of each after the
 *     other in an order shuffled afresh for each pass, so that a slow
 *     spell of the machine falls on all of them alike, and so does what a
 *     start leaves for the next: a large program's start leaves the caches
 *     cold, and an order that only turned would always put the same
 *     program after it. Prints one line per round and program: the round, the
 *     program's index, the median wall time of its runs in nanoseconds and
 *     the median of their page faults (minor and major, from wait4).
 *   turns --trace BODY PROGRAM
 *     Runs the program once under ptrace and prints the system calls it
 *     made and its peak resident set in KiB (VmHWM at its exit, which,
 *     unlike wait4's, holds nothing of the process that started it).
 *
 * Each run has BODY ("-" for none) opened afresh as its standard input,
 * /dev/null as its standard output and this program's environment.
 */
#define _GNU_SOURCE

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static const char *body = "-";

static void input(void) {
  int fd = open(strcmp(body, "-") == 0 ? "/dev/null" : body, O_RDONLY);
  int out = open("/dev/null", O_WRONLY);
  if (fd < 0 || out < 0 || dup2(fd, 0) < 0 || dup2(out, 1) < 0) _exit(126);
}

static long long now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int by_value(const void *a, const void *b) {
  long long x = *(const long long *)a, y = *(const long long *)b;
  return (x > y) - (x < y);
}

static long long median(long long *v, int n) {
  qsort(v, (size_t)n, sizeof *v, by_value);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* The next of a fixed sequence (xorshift64), so that two runs shuffle
 * alike. */
static unsigned long long next(void) {
  static unsigned long long x = 88172645463325252ULL;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

/* A pass's order of the n programs: a Fisher-Yates shuffle. */
static void shuffle(int *order, int n) {
  for (int i = 0; i < n; ++i) order[i] = i;
  for (int i = n - 1; i > 0; --i) {
    int j = (int)(next() % (unsigned long long)(i + 1));
    int t = order[i];
    order[i] = order[j];
    order[j] = t;
  }
}

/* One start: the wall time in ns, the faults through *faults. */
static long long start(char *path, long long *faults) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (strcmp(body, "-") != 0)
    posix_spawn_file_actions_addopen(&fa, 0, body, O_RDONLY, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char *argv[] = {path, NULL};
  pid_t pid;
  int status;
  struct rusage ru;
  long long t0 = now();
  if (posix_spawn(&pid, path, &fa, NULL, argv, environ) != 0 ||
      wait4(pid, &status, 0, &ru) != pid) {
    perror(path);
    exit(1);
  }
  long long t = now() - t0;
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status)) {
    fprintf(stderr, "turns: %s did not exit\n", path);
    exit(1);
  }
  *faults = ru.ru_minflt + ru.ru_majflt;
  return t;
}

static int trace(char *path) {
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    input();
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    char *argv[] = {path, NULL};
    execve(path, argv, environ);
    _exit(127);
  }
  int status;
  /* Stopped by the exec, before the program's first instruction. */
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return 1;
  ptrace(PTRACE_SETOPTIONS, pid, NULL,
         (void *)(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT));
  long calls = 0;
  int entering = 1;
  long hwm = -1;
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, NULL, NULL);
    if (waitpid(pid, &status, 0) != pid) return 1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      calls += entering;
      entering = !entering;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      char file[64], line[256];
      snprintf(file, sizeof file, "/proc/%d/status", pid);
      FILE *f = fopen(file, "r");
      while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0) hwm = strtol(line + 6, NULL, 10);
      if (f) fclose(f);
    }
  }
  printf("%ld %ld\n", calls, hwm);
  return hwm < 0;
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "--trace") == 0) {
    body = argv[2];
    return trace(argv[3]);
  }
  if (argc < 5) {
    fprintf(stderr, "usage: turns ROUNDS PER BODY PROGRAM...\n"
                    "       turns --trace BODY PROGRAM\n");
    return 2;
  }
  int rounds = atoi(argv[1]), per = atoi(argv[2]);
  body = argv[3];
  char **programs = argv + 4;
  int n = argc - 4;
  if (rounds < 1 || per < 1) return 2;
  long long *times = malloc(sizeof *times * (size_t)(per * n));
  long long *faults = malloc(sizeof *faults * (size_t)(per * n));
  int *order = malloc(sizeof *order * (size_t)n);
  if (!times || !faults || !order) return 1;
  for (int r = 0; r < rounds; ++r) {
    for (int j = 0; j < per; ++j) {
      shuffle(order, n);
      for (int k = 0; k < n; ++k) {
        int i = order[k];
        times[i * per + j] = start(programs[i], &faults[i * per + j]);
      }
    }
    for (int i = 0; i < n; ++i)
      printf("%d %d %lld %lld\n", r, i, median(times + i * per, per),
             median(faults + i * per, per));
  }
  return 0;
}
