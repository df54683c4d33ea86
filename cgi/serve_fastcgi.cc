// A FastCGI responder: requests arrive on the listening socket that is its
// standard input (as every FastCGI process manager starts one), each with
// its own variables and its own input, output and error streams. This file
// reads each connection's records (records.h checks them), gives each
// request to the page as the page's own process would have it, and writes
// the answer's records.
//
// A worker answers one request at a time. The connections a server keeps
// (FCGI_KEEP_CONN) wait beside the listening socket for their next
// request, and the worker answers whichever connection has one. What no
// server does but any process that may write to the socket could is
// bounded: a malformed record closes its connection and nothing else, a
// connection has a time limit to send a whole request and the server one
// to take each piece of the answer, and an idle kept connection holds no
// one up.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "cgi/io.h"
#include "cgi/records.h"
#include "cgi/serve.h"
#include "cgi/workers.h"

namespace cgi {

namespace {

namespace fcgi = fastcgi;
using Step = fcgi::Reader::Step;

// How long a connection has to send a whole request, from its first byte
// to the end of its body, and how long the server may take none of an
// answer, before the connection is closed; --timeout sets another.
constexpr int kTimeout = 5;  // seconds
constexpr int kMaxTimeout = 3600;

std::string_view name;  // of the program, for the lines on its own stderr
int timeout = kTimeout;
char** own;  // the responder's own environment

// The connection in hand, -1 between connections.
int conn = -1;
fcgi::Reader reader;
// The errno that ended the connection, 0 while it serves, and whether the
// responder's own standard error is to say why: not when the server closed
// it, but when its records were malformed or came too slowly.
int broken = 0;
bool told = false;

// What the server sent, read in large pieces; records are taken from
// in_start. It holds the largest record whole.
char in[1 << 17];
std::size_t in_start = 0, in_end = 0;
std::int64_t deadline = 0;  // for the request being read, in ms

// The request the page answers: the page's reads and writes are its.
bool in_request = false;
std::string_view body;   // what the page has not read of a STDIN record
bool body_done = false;  // the body has ended, or the server gave up
bool answered = false;   // END_REQUEST went out, or cannot
bool errors_sent = false;

// The answer's records until they go out: the STDOUT record being filled
// starts at open_at. The end leaves room for the records that end the
// request, so that a response that fits leaves with them in one write.
constexpr std::size_t kNone = SIZE_MAX;
constexpr std::size_t kTail = 2 * fcgi::kHeader + fcgi::kEndSize;
char out[(1 << 17) + 128];
std::size_t used = 0;
std::size_t open_at = kNone;

std::int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

void end_connection(int error, bool tell = false) {
  if (broken) return;
  broken = error;
  told = tell;
}

// Waits up to ms for fd to be ready for events; false when the time ran
// out first.
bool wait_for(int fd, short events, std::int64_t ms) {
  pollfd p = {fd, events, 0};
  const int most = static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
  int r;
  do {
    r = ::poll(&p, 1, most);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

// Reads more of the connection, waiting for it until the deadline. False
// when the connection has ended.
bool fill() {
  for (;;) {
    ssize_t n = ::read(conn, in + in_end, sizeof in - in_end);
    if (n > 0) {
      in_end += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      end_connection(EPIPE);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      end_connection(errno);
      return false;
    }
    const std::int64_t left = deadline - now_ms();
    if (left <= 0 || !wait_for(conn, POLLIN, left)) {
      end_connection(ETIMEDOUT, true);
      return false;
    }
  }
}

// The next whole record, or an empty view when the connection has ended.
std::string_view next_record() {
  for (;;) {
    const std::size_t have = in_end - in_start;
    if (have == 0) in_start = in_end = 0;
    std::size_t need = fcgi::kHeader;
    if (have >= need) {
      // A header that no record of a server's starts with is not waited
      // on for the length it gives: take() refuses it.
      if (!fcgi::header_ok({in + in_start, have}))
        need = have;
      else
        need = fcgi::record_size({in + in_start, have});
    }
    if (have >= need) {
      std::string_view r(in + in_start, need);
      in_start += need;
      return r;
    }
    if (in_start + need > sizeof in) {
      std::memmove(in, in + in_start, have);
      in_start = 0;
      in_end = have;
    }
    if (!fill()) return {};
  }
}

// Writes the pieces whole, waiting while the server takes them; false when
// the connection has ended, or the server took nothing for the time limit.
bool send(iovec* iov, int n) {
  while (n > 0) {
    ssize_t w = ::writev(conn, iov, std::min(n, IOV_MAX));
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        end_connection(errno);
        return false;
      }
      if (!wait_for(conn, POLLOUT, std::int64_t{timeout} * 1000)) {
        end_connection(ETIMEDOUT);
        return false;
      }
      continue;
    }
    auto k = static_cast<std::size_t>(w);
    while (n > 0 && k >= iov->iov_len) {
      k -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + k;
      iov->iov_len -= k;
    }
  }
  return true;
}

bool send(std::string_view s) {
  iovec v = {const_cast<char*>(s.data()), s.size()};
  return send(&v, 1);
}

// The next step of the connection's records that concerns the request;
// replies go out on the way. kBad when the connection has ended; kReply
// when a reply went out, no request is in hand and nothing more is there:
// the connection is idle again.
Step step() {
  for (;;) {
    if (broken) return Step::kBad;
    std::string_view record = next_record();
    if (record.empty()) return Step::kBad;
    switch (const Step s = reader.take(record)) {
      case Step::kNothing: continue;
      case Step::kBad: end_connection(EPROTO, true); return s;
      case Step::kReply:
        if (!send(reader.reply())) return Step::kBad;
        if (!reader.open()) {
          end_connection(EPIPE);
          return Step::kBad;
        }
        if (!reader.in_hand() && in_start == in_end) return s;
        continue;
      default: return s;
    }
  }
}

// Adds n bytes to the STDOUT records of out[], which has room for them.
void put_out(const char* p, std::size_t n) {
  while (n > 0) {
    std::size_t len =
        open_at == kNone ? fcgi::kMaxContent : used - open_at - fcgi::kHeader;
    if (len == fcgi::kMaxContent) {
      open_at = used;
      used += fcgi::kHeader;
      len = 0;
    }
    const std::size_t c = std::min(n, fcgi::kMaxContent - len);
    std::memcpy(out + used, p, c);
    used += c;
    p += c;
    n -= c;
    fcgi::put_header(out + open_at, fcgi::kStdout, reader.id(), len + c);
  }
}

// Sends the records out[] holds, then n bytes of p as STDOUT records, in
// one write. The last few bytes stay in out[], for the records that end
// the request to go with them.
bool send_out(const char* p, std::size_t n) {
  const std::size_t last = std::min<std::size_t>(n, 4096);
  n -= last;
  constexpr int kBatch = 16;
  char heads[kBatch][fcgi::kHeader];
  iovec iov[1 + 2 * kBatch];
  int k = 0;
  if (used) iov[k++] = {out, used};
  used = 0;
  open_at = kNone;
  do {
    for (int r = 0; n > 0 && r < kBatch; ++r) {
      const std::size_t c = std::min(n, fcgi::kMaxContent);
      fcgi::put_header(heads[r], fcgi::kStdout, reader.id(), c);
      iov[k++] = {heads[r], fcgi::kHeader};
      iov[k++] = {const_cast<char*>(p), c};
      p += c;
      n -= c;
    }
    if (!send(iov, k)) return false;
    k = 0;
  } while (n > 0);
  put_out(p, last);
  return true;
}

// What out[] can take: a piece may open up to three records.
std::size_t room() {
  const std::size_t most = sizeof out - kTail - 3 * fcgi::kHeader;
  return used < most ? most - used : 0;
}

// Ends the request's streams and the request, with the application status,
// once. False when that could not be sent.
bool end_request(std::uint32_t status) {
  if (answered) return !broken;
  answered = true;
  if (broken) return false;
  fcgi::put_header(out + used, fcgi::kStdout, reader.id(), 0);
  used += fcgi::kHeader;
  if (errors_sent) {
    fcgi::put_header(out + used, fcgi::kStderr, reader.id(), 0);
    used += fcgi::kHeader;
  }
  fcgi::put_end(out + used, reader.id(), status, fcgi::kComplete);
  used += fcgi::kEndSize;
  iovec v = {out, used};
  used = 0;
  open_at = kNone;
  return send(&v, 1);
}

void complain() {
  if (!told) return;
  told = false;
  char limit[24];
  if (broken == EPROTO)
    say({name, ": a broken FastCGI record; the connection is closed\n"});
  else
    say({name, ": a request not sent whole in ", decimal(timeout, limit),
         " s; the connection is closed\n"});
}

// Serves the next request of the connection, whose first bytes are there
// or on their way: reads it within the time limit, lets the page answer
// it, ends it. Whether the connection stays open for another.
bool serve_request(Page* page) {
  deadline = now_ms() + std::int64_t{timeout} * 1000;
  // Everything of the request the page sees starts here, afresh.
  body = {};
  body_done = answered = errors_sent = false;
  used = 0;
  open_at = kNone;
  for (;;) {
    const Step s = step();
    if (s == Step::kRequest) break;
    if (s == Step::kReply) return true;
    if (s == Step::kAbort) {  // before its parameters were complete
      end_request(0);
      const bool keep = reader.keeps() && !broken;
      reader.end();
      return keep;
    }
    complain();
    return false;
  }
  environ = reader.environment();
  in_request = true;
  const int status = page();
  in_request = false;
  environ = own;
  // A page that did not end its output ends it here, with its status.
  end_request(static_cast<std::uint32_t>(status));
  // The rest of the body, which the page did not want: on a connection
  // the server keeps, the next request's records come after it.
  body = {};
  while (!body_done) {
    const Step s = step();
    if (s == Step::kBad) break;
    if (s == Step::kEnd || s == Step::kAbort) body_done = true;
  }
  complain();
  const bool keep = reader.keeps() && !broken;
  reader.end();
  return keep;
}

void close_connection() {
  ::close(conn);
  conn = -1;
  in_start = in_end = 0;
  broken = 0;
  told = false;
  reader.end();
}

// The kept connections a worker holds between their requests, and when
// each last had one (in requests served). It serves whichever has a
// request, and takes a new connection beside them: none waits for a kept
// one to go. Past kMaxKept, the one that went longest without a request
// is let go (the server opens another when it needs one).
constexpr int kMaxKept = 64;
struct Kept {
  int fd;
  std::uint64_t last;
};
Kept kept[kMaxKept];
int kept_n = 0;
std::uint64_t served = 0;

// Answers requests until SIGTERM, or until accepting fails.
int respond(Page* page, Start* start) {
  // From the responder's own environment, before a request's replaces it.
  if (start) start();
  own = environ;
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM stays blocked and is read from a descriptor that the wait for
  // the next request watches: it is taken once the request in hand is
  // answered, however many others wait, and interrupts nothing.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  const int sig = signalfd(-1, &term, SFD_NONBLOCK | SFD_CLOEXEC);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  // A new connection wakes one waiting worker, not all of them.
  epoll_event listen = {EPOLLIN | EPOLLEXCLUSIVE, {.fd = 0}};
  epoll_event signals = {EPOLLIN, {.fd = sig}};
  if (sig < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, 0, &listen) < 0 ||
      epoll_ctl(ep, EPOLL_CTL_ADD, sig, &signals) < 0 ||
      ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK) < 0) {
    say({name, ": cannot wait for requests: ", std::strerror(errno), "\n"});
    return 1;
  }
  for (;;) {
    // The next request may be here already, after the one before it.
    const bool here = conn >= 0 && in_start < in_end;
    epoll_event events[8];
    const int n = epoll_wait(ep, events, 8, here ? 0 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      say({name, ": cannot wait for requests: ", std::strerror(errno), "\n"});
      return 1;
    }
    int next = here ? conn : -1;
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == sig)
        stop = true;
      else if (next < 0)
        next = fd;
    }
    if (stop) break;
    if (next < 0) continue;
    Kept* k = nullptr;
    if (next == 0) {
      next = accept4(0, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (next < 0) {
        // Another worker took it, or its client gave up.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
            errno == ECONNABORTED || errno == EPROTO)
          continue;
        say({name, ": cannot accept a request: ", std::strerror(errno), "\n"});
        return 1;
      }
      serving();
    } else {
      k = std::find_if(kept, kept + kept_n,
                       [&](const Kept& c) { return c.fd == next; });
    }
    conn = next;
    if (!serve_request(page)) {
      close_connection();
      if (k) *k = kept[--kept_n];
      continue;
    }
    if (k) {
      k->last = ++served;
      continue;
    }
    // Newly kept: watched beside the others, the one that went longest
    // without a request let go when there are too many.
    if (kept_n == kMaxKept) {
      Kept* old = std::min_element(
          kept, kept + kept_n,
          [](const Kept& a, const Kept& b) { return a.last < b.last; });
      ::close(old->fd);
      *old = kept[--kept_n];
    }
    epoll_event watch = {EPOLLIN, {.fd = conn}};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, conn, &watch) < 0) {
      close_connection();
      continue;
    }
    kept[kept_n++] = {conn, ++served};
  }
  for (int i = 0; i < kept_n; ++i) ::close(kept[i].fd);
  return 0;
}

bool number(std::string_view s, int most, int& n) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() && n >= 1 && n <= most;
}

}  // namespace

namespace io {

ssize_t read(int fd, char* buf, std::size_t n) {
  if (fd != 0 || !in_request) return ::read(fd, buf, n);
  while (body.empty()) {
    if (body_done) return 0;
    switch (step()) {
      case Step::kBody: body = reader.body(); break;
      case Step::kEnd: body_done = true; return 0;
      case Step::kAbort:
        body_done = true;
        errno = ECONNABORTED;
        return -1;
      default: errno = broken; return -1;
    }
  }
  const std::size_t k = std::min(n, body.size());
  std::memcpy(buf, body.data(), k);
  body.remove_prefix(k);
  return static_cast<ssize_t>(k);
}

ssize_t write(int fd, const char* buf, std::size_t n) {
  if ((fd != 1 && fd != 2) || !in_request) return ::write(fd, buf, n);
  if (fd == 1) {
    // The output stays in out[] while it fits, so that a short response
    // and the records that end it leave in one write: a server wakes once
    // for them, not twice.
    if (answered || broken) {
      errno = broken ? broken : EPIPE;
      return -1;
    }
    if (n <= room()) {
      put_out(buf, n);
    } else if (!send_out(buf, n)) {
      errno = broken;
      return -1;
    }
    return static_cast<ssize_t>(n);
  }
  // Diagnostics go on at once. Those that cannot reach the server's log
  // go to the responder's own standard error, where its process manager
  // keeps them.
  for (std::size_t at = 0; at < n;) {
    const std::size_t c = std::min(n - at, fcgi::kMaxContent);
    char head[fcgi::kHeader];
    fcgi::put_header(head, fcgi::kStderr, reader.id(), c);
    iovec v[2] = {{head, fcgi::kHeader}, {const_cast<char*>(buf + at), c}};
    if (broken || answered || !send(v, 2)) {
      const ssize_t w = ::write(2, buf + at, n - at);
      return w < 0 ? w : static_cast<ssize_t>(at) + w;
    }
    errors_sent = true;
    at += c;
  }
  return static_cast<ssize_t>(n);
}

bool terminal(int fd) {
  return (fd != 0 || !in_request) && ::isatty(fd) == 1;
}

int end_output() {
  if (!in_request) return 0;
  // With status 0: the response got out whole, or nobody hears the status.
  return end_request(0) ? 0 : broken;
}

}  // namespace io

int serve(int argc, char** argv, Page* page, Start* start) {
  name = argc > 0 ? argv[0] : "responder";
  if (auto slash = name.rfind('/'); slash != name.npos)
    name.remove_prefix(slash + 1);

  int workers = 0;
  bool ok = argc % 2 == 1, seen_workers = false, seen_timeout = false;
  for (int i = 1; ok && i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--workers" && !seen_workers)
      ok = seen_workers = number(argv[i + 1], kMaxWorkers, workers);
    else if (option == "--timeout" && !seen_timeout)
      ok = seen_timeout = number(argv[i + 1], kMaxTimeout, timeout);
    else
      ok = false;
  }
  if (!ok) {
    char most[24], longest[24], usual[24];
    say({"usage: ", name, " [--workers N] [--timeout SECONDS]   (N from 1 to ",
         decimal(kMaxWorkers, most), ", SECONDS from 1 to ",
         decimal(kMaxTimeout, longest), ", ", decimal(kTimeout, usual),
         " without it)\n"});
    return 2;
  }
  int listening = 0;
  socklen_t size = sizeof listening;
  if (getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) < 0 ||
      !listening) {
    say({name,
         ": standard input is not a listening socket. This is a FastCGI "
         "responder: start it from a FastCGI process manager, for example "
         "spawn-fcgi -n -s SOCKET -- ",
         name, "\n"});
    return 2;
  }
  if (!workers) return respond(page, start);
  return supervise(workers, name, [&] { return respond(page, start); });
}

}  // namespace cgi
