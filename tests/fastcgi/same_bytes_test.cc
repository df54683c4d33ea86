// Every golden case once more, through each page's FastCGI responder: the
// response, the error stream and the status must be the bytes the CGI
// program gives for the same request. The greeting pages, whose answer holds
// the time, are compared with the time masked.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "cases.h"
#include "process.h"
#include "programs.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int memfile(const char* name, const std::string& bytes = {}) {
  int fd = memfd_create(name, 0);
  if (fd < 0) fail("memfd_create");
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) < 0) fail("lseek");
  return fd;
}

std::string contents(int fd) {
  std::string s;
  char buf[1 << 16];
  if (lseek(fd, 0, SEEK_SET) < 0) fail("lseek");
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    s.append(buf, static_cast<std::size_t>(n));
  return s;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (const std::string& s : strings) p.push_back(const_cast<char*>(s.c_str()));
  p.push_back(nullptr);
  return p;
}

// One page's responder on a unix socket of its own, started as spawn-fcgi
// starts one (the listening socket as its standard input) and stopped by its
// pid. Its own standard error is kept: a responder that says anything there
// while answering these requests has lost a line its server should have got.
class Responder {
 public:
  Responder(const std::string& name, const std::vector<std::string>& env) {
    std::string tmpl = (fs::temp_directory_path() / "fcgi-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) fail("mkdtemp");
    dir_ = tmpl;
    socket_ = (dir_ / "sock").string();

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) fail("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_.size() >= sizeof addr.sun_path)
      throw std::runtime_error("socket path too long: " + socket_);
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        listen(listener, 16) < 0)
      fail("bind " + socket_);

    err_ = memfile("responder-stderr");
    const std::string program =
        std::string(RESPONDERS_DIR) + "/" + name + ".fcgi";
    std::vector<std::string> args = {program};
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (dup2(listener, 0) < 0 || dup2(null, 1) < 0 || dup2(err_, 2) < 0)
        _exit(126);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    ::close(listener);
  }

  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  ~Responder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const std::string& socket() const { return socket_; }

  // SIGTERM, and the status it ended with (-1: by a signal).
  int stop() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0)
      if (errno != EINTR) fail("waitpid");
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string err() const { return contents(err_); }

 private:
  fs::path dir_;
  std::string socket_;
  int err_ = -1;
  pid_t pid_ = -1;
};

struct Answer {
  std::string out;
  std::string err;
  int status = -1;
};

// One request through Debian's cgi-fcgi, from its own environment and
// standard input; it exits with the request's application status.
Answer through_cgi_fcgi(const std::string& socket,
                        const std::vector<std::string>& env,
                        const std::string& body) {
  int in = memfile("stdin", body);
  int out = memfile("stdout");
  int err = memfile("stderr");
  std::vector<std::string> args = {"cgi-fcgi", "-bind", "-connect", socket};
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    alarm(20);  // a hang fails the case instead of the whole run
    execve(CGI_FCGI, argv.data(), envp.data());
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) fail("waitpid");
  Answer a{contents(out), contents(err), WIFEXITED(st) ? WEXITSTATUS(st) : -1};
  for (int fd : {in, out, err}) ::close(fd);
  return a;
}

// The few records a server sends for one request, the whole body included.
namespace fcgi {

enum : std::uint8_t {
  kBegin = 1,
  kEnd = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7
};

void record(std::string& to, std::uint8_t type, std::string_view content) {
  do {
    const std::size_t n = std::min<std::size_t>(content.size(), 0xffff);
    const char head[8] = {1, static_cast<char>(type), 0, 1,
                          static_cast<char>(n >> 8), static_cast<char>(n & 0xff),
                          0, 0};
    to.append(head, 8);
    to.append(content.substr(0, n));
    content.remove_prefix(n);
  } while (!content.empty());
}

void length(std::string& to, std::size_t n) {
  if (n < 128) {
    to += static_cast<char>(n);
  } else {
    for (int shift : {24, 16, 8, 0})
      to += static_cast<char>((shift == 24 ? 0x80 : 0) | ((n >> shift) & 0xff));
  }
}

}  // namespace fcgi

// One request through a client of our own, which sends the whole body,
// whatever CONTENT_LENGTH says, as a server that takes the body to its end
// does; a page must then read only what CONTENT_LENGTH allows.
Answer through_own_client(const std::string& socket,
                          const std::vector<std::string>& env,
                          const std::string& body) {
  std::string req;
  fcgi::record(req, fcgi::kBegin, std::string_view("\0\1\0\0\0\0\0\0", 8));
  std::string params;
  for (const std::string& e : env) {
    std::size_t eq = std::min(e.find('='), e.size());
    fcgi::length(params, eq);
    fcgi::length(params, e.size() - std::min(e.size(), eq + 1));
    params += e.substr(0, eq);
    if (eq < e.size()) params += e.substr(eq + 1);
  }
  if (!params.empty()) fcgi::record(req, fcgi::kParams, params);
  fcgi::record(req, fcgi::kParams, "");
  if (!body.empty()) fcgi::record(req, fcgi::kStdin, body);
  fcgi::record(req, fcgi::kStdin, "");

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    fail("connect " + socket);
  // The golden bodies are small: the whole request fits in the socket's
  // buffer, so it can go before the response is read.
  for (std::size_t done = 0; done < req.size();) {
    ssize_t n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
    if (n < 0) fail("send");
    done += static_cast<std::size_t>(n);
  }

  std::string got;
  char buf[1 << 16];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);

  Answer a;
  std::size_t at = 0;
  while (at + 8 <= got.size()) {
    auto byte = [&](std::size_t i) {
      return static_cast<std::size_t>(static_cast<unsigned char>(got[at + i]));
    };
    const std::size_t n = byte(4) << 8 | byte(5), pad = byte(6);
    const std::string content = got.substr(at + 8, n);
    if (byte(1) == fcgi::kStdout) a.out += content;
    if (byte(1) == fcgi::kStderr) a.err += content;
    if (byte(1) == fcgi::kEnd && content.size() == 8) {
      auto c = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(content[i]));
      };
      EXPECT_EQ(content[4], 0) << "protocol status";
      a.status = static_cast<int>(c(0) << 24 | c(1) << 16 | c(2) << 8 | c(3));
    }
    at += 8 + n + pad;
  }
  EXPECT_EQ(at, got.size()) << "a record cut short";
  return a;
}

// cgi-fcgi sends a body only when CONTENT_LENGTH (the first entry, as
// getenv() finds it) is a number above zero, and then in whole reads of
// about 8 KiB until it has sent at least that many bytes or its input ends.
// It carries a case as the CGI program gets it when there is no body, or
// when the length covers the whole body; with no usable length it would send
// nothing, and with a shorter one how much goes depends on how its reads
// fall. Those cases go through our own client.
bool cgi_fcgi_carries(const std::vector<std::string>& env,
                      const std::string& body) {
  if (body.empty()) return true;
  for (const std::string& e : env) {
    if (!e.starts_with("CONTENT_LENGTH=")) continue;
    std::string v = e.substr(15);
    if (v.empty() || v.size() > 9 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    return std::stoul(v) >= body.size();
  }
  return false;
}

// In the responder's own environment, never in a request's.
const std::vector<std::string> kOwnEnv = {"RESPONDER_OWN=not for pages"};

class SameBytes : public testing::TestWithParam<test::Case> {};

TEST_P(SameBytes, AsTheCgiProgram) {
  const test::Case& c = GetParam();
  const test::Request req = test::request(c);
  const test::Response cgi = test::run(test::page(c.page), req);
  ASSERT_EQ(cgi.signal, 0);

  Responder responder(c.page, kOwnEnv);
  const bool carried = cgi_fcgi_carries(req.env, req.body);
  SCOPED_TRACE(carried ? "through cgi-fcgi" : "through our own client");
  const Answer got = carried
                         ? through_cgi_fcgi(responder.socket(), req.env, req.body)
                         : through_own_client(responder.socket(), req.env, req.body);

  EXPECT_TRUE(cgi.out == got.out) << "stdout of " << c.dir << "\n"
                                  << test::difference(cgi.out, got.out);
  EXPECT_TRUE(cgi.err == got.err) << "stderr of " << c.dir << "\n"
                                  << test::difference(cgi.err, got.err);
  EXPECT_EQ(got.status, cgi.status);
  EXPECT_EQ(responder.stop(), 0);
  EXPECT_EQ(responder.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SameBytes, testing::ValuesIn(test::all_cases()),
                         test::case_name);

// A responder answers HEAD as the CGI program does, with the header block
// alone, and the next request on the same responder whole: what it cut
// belongs to that request only. Then an answer of many times the output's
// buffer, of which HEAD gets only the header block too.
TEST(SameBytes, HeadIsTheHeaderBlockAlone) {
  auto env = [](const char* method) {
    return std::vector<std::string>{std::string("REQUEST_METHOD=") + method,
                                    "CONTENT_LENGTH=0",
                                    "QUERY_STRING=a=<1>"};
  };
  for (const test::Program& p : test::programs()) {
    SCOPED_TRACE(p.name);
    Responder responder(p.name, kOwnEnv);
    test::Request req;
    req.env = env("HEAD");
    const test::Response cgi = test::run(test::page(p.name), req);
    EXPECT_EQ(cgi.out, p.header);
    for (const char* method : {"HEAD", "GET", "HEAD"}) {
      SCOPED_TRACE(method);
      const Answer got = through_own_client(responder.socket(), env(method), "");
      EXPECT_EQ(got.status, 0);
      if (std::string_view(method) == "HEAD") {
        EXPECT_EQ(got.out, p.header);
        EXPECT_EQ(got.err, cgi.err);
      } else {
        EXPECT_TRUE(got.out.starts_with(p.header) &&
                    got.out.size() > p.header.size())
            << got.out;
      }
    }
    EXPECT_EQ(responder.stop(), 0);
    EXPECT_EQ(responder.err(), "");
  }

  Responder responder("query-mirror", kOwnEnv);
  const std::string query = "QUERY_STRING=v=" + std::string(100000, '<');
  const Answer get = through_own_client(
      responder.socket(), {"REQUEST_METHOD=GET", query}, "");
  ASSERT_GT(get.out.size(), 400000u);
  const Answer head = through_own_client(
      responder.socket(), {"REQUEST_METHOD=HEAD", query}, "");
  EXPECT_EQ(head.status, 0);
  EXPECT_EQ(head.out, "Cache-Control: no-cache\nContent-type: text/html\n\n");
  EXPECT_TRUE(get.out.starts_with(head.out));
  EXPECT_EQ(responder.stop(), 0);
  EXPECT_EQ(responder.err(), "");
}

// The answer with the date of some second from start to now, in the zone,
// replaced by "DATE"; empty when it holds no such date. Now is read from
// the clock the pages read: time() lags it by a tick or more under load,
// which put a page's second past the end of the window.
std::string masked(std::string out, std::time_t start, long offset) {
  for (std::time_t t = start, end = test::realtime(); t <= end; ++t) {
    const std::string d = test::asctime_at(t, offset);
    if (auto at = out.find(d); at != std::string::npos)
      return out.replace(at, d.size(), "DATE");
  }
  return {};
}

// The greeting pages show the time in the zone of the process that answers:
// the responder's own TZ, whatever a request sends. India's zone is never
// at the hour of the others, so a date in the wrong zone cannot pass. (POSIX
// rules, so that no time-zone database is needed.)
TEST(SameBytes, GreetingsInTheResponderZone) {
  const std::string zone = "TZ=IST-5:30";
  constexpr long kOffset = 19800;
  for (const char* page : {"greeting-page", "greeting-data"}) {
    for (const char* request_tz : {"", "TZ=UTC0", "TZ=NST+3:30"}) {
      SCOPED_TRACE(std::string(page) + " " + request_tz);
      const std::vector<std::string> params = {"REMOTE_ADDR=2001:db8::1",
                                               "REQUEST_METHOD=GET"};
      std::vector<std::string> env = params;
      if (*request_tz) env.insert(env.begin(), request_tz);

      const std::time_t start = test::realtime();
      test::Request req;
      req.env = params;
      req.env.insert(req.env.begin(), zone);
      const test::Response cgi = test::run(test::page(page), req);
      Responder responder(page, {zone});
      const Answer got = through_cgi_fcgi(responder.socket(), env, "");

      const std::string want = masked(cgi.out, start, kOffset);
      ASSERT_NE(want, "") << "the CGI program shows no date of its zone:\n"
                          << cgi.out;
      EXPECT_EQ(masked(got.out, start, kOffset), want) << got.out;
      EXPECT_EQ(got.err, cgi.err);
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(responder.stop(), 0);
      EXPECT_EQ(responder.err(), "");
    }
  }
}

}  // namespace
