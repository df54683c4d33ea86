#include "cgi/workers.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>

namespace cgi {

namespace {

// In a worker, its own flag in the memory the supervisor shares with its
// workers: set once the worker has taken a connection.
volatile unsigned char* took = nullptr;

// Only there so that SIGCHLD, ignored by default, is kept pending for
// sigtimedwait().
void on_child(int) {}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

void say(std::initializer_list<std::string_view> pieces) {
  char line[512];
  std::size_t n = 0;
  for (std::string_view p : pieces) {
    std::size_t k = std::min(p.size(), sizeof line - n);
    std::memcpy(line + n, p.data(), k);
    n += k;
  }
  while (::write(2, line, n) < 0 && errno == EINTR) {
  }
}

std::string_view decimal(long n, char (&buf)[24]) {
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  return {buf, static_cast<std::size_t>(end - buf)};
}

void serving() {
  if (took) *took = 1;
}

int supervise(int n, std::string_view name,
              const std::function<int()>& respond) {
  sigset_t both, term;
  sigemptyset(&both);
  sigaddset(&both, SIGTERM);
  sigaddset(&both, SIGCHLD);
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &both, nullptr);
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_child;
  sigaction(SIGCHLD, &sa, nullptr);

  void* shared = ::mmap(nullptr, kMaxWorkers, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    say({name, ": cannot start the responders: ", std::strerror(errno), "\n"});
    return 1;
  }
  auto* flags = static_cast<volatile unsigned char*>(shared);
  pid_t pids[kMaxWorkers] = {};
  double started[kMaxWorkers] = {};
  double due[kMaxWorkers] = {};  // when a worker not running is started
  const pid_t self = ::getpid();
  auto start = [&](int i) {
    flags[i] = 0;
    started[i] = now();
    pid_t pid = ::fork();
    if (pid == 0) {
      took = flags + i;
      // A worker goes with its supervisor, however that ends (SIGKILL
      // too), as if sent SIGTERM: it leaves no worker that nothing keeps.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != self) ::_exit(0);
      std::signal(SIGCHLD, SIG_DFL);
      // SIGTERM stays blocked, so that one sent now waits for respond()
      // to take it.
      sigprocmask(SIG_SETMASK, &term, nullptr);
      ::_exit(respond());
    }
    if (pid < 0)
      say({name, ": cannot start a responder: ", std::strerror(errno), "\n"});
    pids[i] = pid > 0 ? pid : 0;
    due[i] = started[i] + 1;
  };
  for (int i = 0; i < n; ++i) start(i);

  for (;;) {
    // Wait for a signal, or until the next worker is due.
    bool later = false;
    double next = 0;
    for (int i = 0; i < n; ++i)
      if (pids[i] == 0 && (!later || due[i] < next)) {
        later = true;
        next = due[i];
      }
    timespec wait = {};
    if (later) {
      const double left = std::max(0.0, next - now());
      wait.tv_sec = static_cast<std::time_t>(left);
      wait.tv_nsec =
          static_cast<long>((left - static_cast<double>(wait.tv_sec)) * 1e9);
    }
    const int sig = sigtimedwait(&both, nullptr, later ? &wait : nullptr);
    if (sig == SIGTERM) break;
    for (;;) {
      int st = 0;
      pid_t pid = ::waitpid(-1, &st, WNOHANG);
      if (pid <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (pids[i] != pid) continue;
        pids[i] = 0;
        char a[24], b[24];
        say({name, ": responder ", decimal(pid, a),
             WIFSIGNALED(st) ? " was ended by signal " : " exited with status ",
             decimal(WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st), b),
             "; starting another\n"});
        // One that took a connection is started again at once; one that
        // failed as it started, a second after its start.
        if (flags[i]) due[i] = 0;
      }
    }
    const double t = now();
    for (int i = 0; i < n; ++i)
      if (pids[i] == 0 && due[i] <= t) start(i);
  }
  for (int i = 0; i < n; ++i)
    if (pids[i] > 0) ::kill(pids[i], SIGTERM);
  for (int i = 0; i < n; ++i)
    if (pids[i] > 0) ::waitpid(pids[i], nullptr, 0);
  return 0;
}

}  // namespace cgi
