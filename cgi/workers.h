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
// each that ends is started again, until SIGTERM, which goes on to every
// one; then waits for them all and returns 0. respond() is started with
// SIGTERM blocked, for it to take when it is ready. Its lines begin with
// name.
int supervise(int n, std::string_view name, const std::function<int()>& respond);

// Writes the pieces to the process's own standard error, in one write.
//   say({name, ": cannot accept a request: ", std::strerror(e), "\n"});
void say(std::initializer_list<std::string_view> pieces);

// n in decimal, written into buf.
std::string_view decimal(long n, char (&buf)[24]);

}  // namespace cgi
