// The --workers supervisor of a FastCGI responder, and the lines it and the
// responder write to their own standard error (a request's error stream
// goes to the server instead).
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>

namespace cgi {

inline constexpr int kMaxWorkers = 256;

// Keeps n processes that run respond() on the listening socket they share:
// each that ends is started again at once, until SIGTERM, which goes on to
// every one; then waits for them all and returns 0. One that ends before
// it took a connection (it fails as it starts) is started again a second
// after it was started, not as fast as fork() goes. respond() is started
// with SIGTERM blocked, for it to take when it is ready. Its lines begin
// with name.
int supervise(int n, std::string_view name,
              const std::function<int()>& respond);

// Tells the supervisor, if there is one, that this process has taken a
// connection: its end is then no failure to start.
void serving();

// Writes the pieces to the process's own standard error, in one write.
//   say({name, ": cannot accept a request: ", std::strerror(e), "\n"});
void say(std::initializer_list<std::string_view> pieces);

// n in decimal, written into buf.
std::string_view decimal(long n, char (&buf)[24]);

}  // namespace cgi
