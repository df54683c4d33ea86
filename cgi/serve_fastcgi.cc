// A FastCGI responder: requests arrive on the listening socket that is its
// standard input (as every FastCGI process manager starts one), each with
// its own variables and its own input, output and error streams. The
// protocol is the reference library's; this file gives each request to the
// page as the page's own process would have it.
#include <fcgiapp.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <string_view>

#include "cgi/io.h"
#include "cgi/serve.h"
#include "cgi/workers.h"

namespace cgi {

namespace {

FCGX_Request request;
bool in_request = false;  // from a request's accept to its end

// Reads the rest of the request's body, which the page did not want. It
// must be read before the request's end goes out: a server that keeps
// the connection sends the next request once it has that end, and the
// library drops whatever it read past the body along with the request.
void drain() {
  static char sink[1 << 16];
  while (FCGX_GetStr(sink, sizeof sink, request.in) > 0) {
  }
}

volatile std::sig_atomic_t stopping = 0;

ssize_t failed(FCGX_Stream* s) {
  const int e = FCGX_GetError(s);
  // The library's own codes (below zero) are all a broken protocol.
  errno = e > 0 ? e : EPROTO;
  return -1;
}

void on_term(int) { stopping = 1; }

// Answers requests until SIGTERM or until accepting fails.
int respond(Page* page, Start* start, std::string_view name) {
  // From the responder's own environment, before a request's replaces it.
  if (start) start();
  char** own = environ;
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM is taken only while the responder waits for a request, so that
  // it interrupts nothing of one in hand (the library gives up a read or a
  // wait that a signal cuts short); one that comes during a request waits
  // until it is answered.
  sigset_t term, waiting;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &waiting);
  sigdelset(&waiting, SIGTERM);
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  // Every responder on the socket wakes for a connection and one of them
  // takes it: the others go back to waiting instead of blocking in
  // accept(), where SIGTERM could not reach them.
  ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);

  FCGX_InitRequest(&request, 0, 0);
  while (!stopping) {
    // The next request comes on the connection the server kept, if it kept
    // one, or else on a new one.
    pollfd next = {request.ipcFd >= 0 ? request.ipcFd : 0, POLLIN, 0};
    if (ppoll(&next, 1, nullptr, &waiting) < 0) continue;
    const int accepted = FCGX_Accept_r(&request);
    if (accepted == -EAGAIN || accepted == -EWOULDBLOCK) continue;
    if (accepted < 0) {
      say({name, ": cannot accept a request: ", std::strerror(-accepted),
           "\n"});
      return 1;
    }
    // A record the library could not make sense of while it read the
    // request's parameters (an unknown type among them, say) leaves the
    // request without them: the page would answer some other request.
    if (FCGX_GetError(request.in)) {
      say({name, ": a broken FastCGI record; the connection is closed\n"});
      FCGX_Free(&request, 1);
      continue;
    }
    // The library puts the role it was given first, "FCGI_ROLE=RESPONDER",
    // before what the server sent; the page sees only the latter.
    char** env = request.envp;
    if (*env && std::strncmp(*env, "FCGI_ROLE=", 10) == 0) ++env;
    environ = env;
    in_request = true;
    const int status = page();
    drain();  // for a page that did not end its output
    in_request = false;
    environ = own;
    // A page that did not end its output ends it here, with its status.
    FCGX_SetExitStatus(status, request.out);
    FCGX_Finish_r(&request);
  }
  return 0;
}

}  // namespace

namespace io {

ssize_t read(int fd, char* buf, std::size_t n) {
  if (fd != 0 || !in_request) return ::read(fd, buf, n);
  const int got = FCGX_GetStr(buf, n > INT_MAX ? INT_MAX : static_cast<int>(n),
                              request.in);
  if (got <= 0 && FCGX_GetError(request.in)) return failed(request.in);
  return got;
}

ssize_t write(int fd, const char* buf, std::size_t n) {
  if ((fd != 1 && fd != 2) || !in_request) return ::write(fd, buf, n);
  FCGX_Stream* s = fd == 1 ? request.out : request.err;
  const int len = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  // The output stays in the library's buffer until it is full or the
  // request ends, so that a short response and the records that end it
  // leave in one write: a server wakes once for them, not twice.
  // Diagnostics go on at once. A stream that failed once takes more bytes
  // and flushes them to nowhere without a complaint: its error is what
  // tells.
  if (!FCGX_GetError(s) && FCGX_PutStr(buf, len, s) == len &&
      (fd == 1 || FCGX_FFlush(s) == 0) && !FCGX_GetError(s))
    return len;
  // Diagnostics that cannot reach the server's log go to the responder's
  // own standard error, where its process manager keeps them.
  if (fd == 2) return ::write(2, buf, n);
  return failed(s);
}

int end_output() {
  if (!in_request) return 0;
  drain();
  // Closing the error stream first leaves the end of the request to the
  // output's close, which writes the rest of the output, its end and the
  // request's end (with status 0: the response got out whole, or nobody
  // hears the status) together.
  FCGX_FClose(request.err);
  FCGX_SetExitStatus(0, request.out);
  if (FCGX_FClose(request.out) == 0) return 0;
  failed(request.out);
  return errno;
}

}  // namespace io

int serve(int argc, char** argv, Page* page, Start* start) {
  std::string_view name = argc > 0 ? argv[0] : "responder";
  if (auto slash = name.rfind('/'); slash != name.npos)
    name.remove_prefix(slash + 1);

  int workers = 0;
  if (argc == 3 && std::string_view(argv[1]) == "--workers") {
    std::string_view n = argv[2];
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), workers);
    if (ec != std::errc() || end != n.data() + n.size() || workers < 1 ||
        workers > kMaxWorkers)
      workers = -1;
  } else if (argc != 1) {
    workers = -1;
  }
  if (workers < 0) {
    char most[24];
    say({"usage: ", name, " [--workers N]   (N from 1 to ",
         decimal(kMaxWorkers, most), ")\n"});
    return 2;
  }
  if (FCGX_IsCGI()) {
    say({name,
         ": standard input is not a listening socket. This is a FastCGI "
         "responder: start it from a FastCGI process manager, for example "
         "spawn-fcgi -n -s SOCKET -- ",
         name, "\n"});
    return 2;
  }
  if (!workers) return respond(page, start, name);
  return supervise(workers, name, [&] { return respond(page, start, name); });
}

}  // namespace cgi
