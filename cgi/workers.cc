#include "cgi/workers.h"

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

volatile std::sig_atomic_t stopping = 0;

void on_term(int) { stopping = 1; }

// Only there so that SIGCHLD, ignored by default, ends sigsuspend().
void on_child(int) {}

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

int supervise(int n, std::string_view name,
              const std::function<int()>& respond) {
  sigset_t both, term, none;
  sigemptyset(&both);
  sigaddset(&both, SIGTERM);
  sigaddset(&both, SIGCHLD);
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigemptyset(&none);
  sigprocmask(SIG_BLOCK, &both, nullptr);
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = on_child;
  sigaction(SIGCHLD, &sa, nullptr);

  pid_t pids[kMaxWorkers] = {};
  std::time_t started[kMaxWorkers] = {};
  auto start = [&](int i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::signal(SIGCHLD, SIG_DFL);
      // SIGTERM stays blocked, so that one sent now waits for the handler
      // respond() sets up, not this one's.
      sigprocmask(SIG_SETMASK, &term, nullptr);
      ::_exit(respond());
    }
    if (pid < 0) say({name, ": cannot start a responder: ",
                      std::strerror(errno), "\n"});
    pids[i] = pid > 0 ? pid : 0;
    started[i] = std::time(nullptr);
  };
  for (int i = 0; i < n; ++i) start(i);

  while (!stopping) {
    sigsuspend(&none);
    for (;;) {
      int st = 0;
      pid_t pid = ::waitpid(-1, &st, WNOHANG);
      if (pid <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (pids[i] != pid) continue;
        pids[i] = 0;
        if (stopping) break;
        char a[24], b[24];
        say({name, ": responder ", decimal(pid, a),
             WIFSIGNALED(st) ? " was ended by signal " : " exited with status ",
             decimal(WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st), b),
             "; starting another\n"});
        // One that fails as it starts would otherwise be started again
        // and again, as fast as fork() goes.
        if (std::time(nullptr) - started[i] < 1) ::sleep(1);
        start(i);
      }
    }
    // A responder that could not be started gets another try.
    for (int i = 0; i < n && !stopping; ++i)
      if (pids[i] == 0) start(i);
  }
  for (int i = 0; i < n; ++i)
    if (pids[i] > 0) ::kill(pids[i], SIGTERM);
  for (int i = 0; i < n; ++i)
    if (pids[i] > 0) ::waitpid(pids[i], nullptr, 0);
  return 0;
}

}  // namespace cgi
