// A page that hangs: it takes no body, writes nothing and never ends by
// itself, so that the servers' limit on a page's time can be seen to end
// it. Its signals are left as they are, as a page's are (a page ignores
// only SIGPIPE). With a number of seconds as its query (hang.cgi?3) it
// answers after that long instead: a slow page that ends.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const char* query = std::getenv("QUERY_STRING");
  const int seconds = query ? std::atoi(query) : 0;
  if (seconds <= 0) {
    for (;;) pause();
  }
  sleep(static_cast<unsigned>(seconds));
  std::fputs("Content-type: text/plain\n\nlate\n", stdout);
  return 0;
}
