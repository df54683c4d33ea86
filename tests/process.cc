/*
 * Runs a page as a child process on prepared descriptors and gathers what it leaves behind, with
 * helpers to read, compare and date the results. run() sets up input and output, forks, moves the
 * descriptors into place and executes the page, then waits and reads back. Output goes to memory
 * files rather than pipes, so nobody has to drain it while the page runs. Failed set-up throws in
 * the parent and becomes exit status 126 or 127 in the child.
 */
#include "process.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test {

namespace {

constexpr unsigned kTimeoutSeconds = 20;

// Call it directly after the failed call, while errno still holds its error.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int memfile(const char* name) {
  int fd = memfd_create(name, 0);
  if (fd < 0) fail("memfd_create");
  return fd;
}

// Rewinds first, since the offset is shared with the page and stands where its last write ended.
std::string contents(int fd) {
  std::string s;
  char buf[1 << 16];
  if (lseek(fd, 0, SEEK_SET) < 0) fail("lseek");
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    s.append(buf, static_cast<std::size_t>(n));
  return s;
}

void write_all(int fd, const std::string& s) {
  for (std::size_t done = 0; done < s.size();) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
}

// In the child: make target the descriptor `to`, or close `to` when target
// is negative.
void place(int target, int to) {
  if (target < 0) {
    close(to);
  } else if (dup2(target, to) < 0) {
    _exit(126);
  }
}

// Standard input for the page and the descriptor the test keeps of it: the
// file itself, the pipe's writing end, or the terminal's master side.
struct Input {
  int page = -1;
  int kept = -1;
};

Input input(const Request& req) {
  Input in;
  switch (req.source) {
    case Source::kFile:
    case Source::kClosed:
      in.kept = memfile("stdin");
      write_all(in.kept, req.body);
      // The page shares this offset, so it must start at 0; consumed() later reads it to see how
      // far the page got.
      if (lseek(in.kept, 0, SEEK_SET) < 0) fail("lseek");
      if (req.source == Source::kFile) in.page = in.kept;
      break;
    case Source::kOpenPipe: {
      int fds[2];
      // Close-on-exec keeps the page from holding the writing end itself; the test's copy alone
      // keeps the input from ending.
      if (pipe2(fds, O_CLOEXEC) < 0) fail("pipe");
      // The whole body waits in the pipe, so the test never blocks on it.
      if (fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) < 0) fail("F_SETPIPE_SZ");
      write_all(fds[1], req.body);
      in = {fds[0], fds[1]};
      break;
    }
    case Source::kTerminal: {
      int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
        fail("posix_openpt");
      int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (slave < 0) fail("open pty");
      in = {slave, master};
      break;
    }
  }
  return in;
}

// The body bytes the page took off its input.
long consumed(const Request& req, const Input& in) {
  if (req.source == Source::kTerminal) return -1;
  if (req.source != Source::kOpenPipe) return lseek(in.kept, 0, SEEK_CUR);
  // run() still holds the reading end, so unread bytes outlast the page and can be counted: a body
  // of 100 with 40 left gives 60.
  int left = 0;
  if (ioctl(in.page, FIONREAD, &left) < 0) fail("FIONREAD");
  return static_cast<long>(req.body.size()) - left;
}

}  // namespace

Response run(const std::string& program, const Request& req) {
  Input in = input(req);
  int out = memfile("stdout");
  int err = memfile("stderr");

  int sink = out;
  int pipe_fds[2] = {-1, -1};
  switch (req.sink) {
    case Sink::kCapture: break;
    case Sink::kFull:
      sink = open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (sink < 0) fail("open /dev/full");
      break;
    case Sink::kClosedPipe:
      if (pipe2(pipe_fds, O_CLOEXEC) < 0) fail("pipe");
      close(pipe_fds[0]);
      sink = pipe_fds[1];
      break;
    case Sink::kClosed: sink = -1; break;
  }

  std::vector<char*> envp;
  for (const std::string& e : req.env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int peak = req.measure ? memfile("peak") : -1;
  std::vector<char*> argv;
  // PEAK_RSS becomes argv[0] and the program its first argument; unmeasured, the program is
  // argv[0] itself.
  if (req.measure) argv.push_back(const_cast<char*>(PEAK_RSS));
  argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy, so the page keeps these while the originals marked
    // with it vanish at execve.
    place(in.page, 0);
    place(sink, 1);
    place(err, 2);
    // Last, because number 3 may be one of the descriptors copied above, which this overwrites.
    if (peak >= 0) place(peak, 3);
    // A pending alarm survives execve: it ends a page that hangs.
    alarm(kTimeoutSeconds);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR) fail("waitpid");

  Response r;
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  r.consumed = consumed(req, in);
  if (req.sink == Sink::kCapture) r.out = contents(out);
  r.err = contents(err);
  if (peak >= 0) r.peak_kib = std::atol(contents(peak).c_str());
  for (int fd : {in.kept, out, err, pipe_fds[1], peak})
    if (fd >= 0) close(fd);
  if (in.page >= 0 && in.page != in.kept) close(in.page);
  if (req.sink == Sink::kFull) close(sink);
  return r;
}

std::string page(const std::string& name) {
  return std::string(PAGES_DIR) + "/" + name + ".cgi";
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// what must not be empty, or the search would find the same place forever. "aaaa" holds "aa"
// twice.
std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos;
       at = s.find(what, at + what.size()))
    ++n;
  return n;
}

namespace {

// Doubling the backslash keeps a literal \t apart from a tab. A line feed shows as \n and still
// breaks the line; bytes from 0x80 up pass unchanged.
std::string visible(const std::string& s) {
  std::string v;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': v += "\\t"; break;
      case '\r': v += "\\r"; break;
      case '\n': v += "\\n\n"; break;
      case '\\': v += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          v += hex;
        } else {
          v += static_cast<char>(c);
        }
    }
  }
  return v;
}

}  // namespace

std::string difference(const std::string& want, const std::string& got) {
  if (want == got) return {};
  std::size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  // For at = 200 the excerpt starts at byte 120 and shows up to 80 bytes after the mark. When one
  // string is a prefix of the other, at is its length and nothing follows its mark.
  std::size_t from = at > 80 ? at - 80 : 0;
  auto around = [&](const std::string& s) {
    return visible(s.substr(from, at - from)) + "[HERE]" +
           visible(s.substr(std::min(at, s.size()), 80));
  };
  std::ostringstream d;
  d << "first difference at byte " << at << " (expected " << want.size()
    << " bytes, got " << got.size() << ")\n"
    << "--- expected, from byte " << from << ":\n"
    << around(want) << "\n"
    << "--- got:\n"
    << around(got) << "\n";
  return d.str();
}

std::time_t realtime() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) < 0) fail("clock_gettime");
  return ts.tv_sec;
}

std::string asctime_at(std::time_t t, long offset) {
  // Shifting t and reading it as UTC gives the zone's clock without touching TZ: t = 0 with offset
  // 3600 gives 01:00:00 on Jan  1 1970, %e padding the day with a space.
  std::time_t shifted = t + offset;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}

}  // namespace test
