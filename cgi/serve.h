// How a page's main hands its requests over.
//
// A page is a function that answers one request top to bottom and returns
// finish(). Each page is built twice from its one source: NAME.cgi, a CGI
// program that answers the one request it was started for, and NAME.fcgi,
// a FastCGI responder that answers requests in a loop on the listening
// socket it finds as its standard input. In both, the page reads its
// request through the same calls: getenv() and environ hold the request's
// variables, and request.h reads its body.
//
//   static int page() { ...; return cgi::finish("query-mirror"); }
//   int main(int argc, char** argv) { return cgi::serve(argc, argv, page); }
//
// A page that needs something of its process's own before its first
// request gives it as start: the greeting pages read the time zone so.
//   return cgi::serve(argc, argv, page, cgi::read_zone);
#pragma once

namespace cgi {

using Page = int();
using Start = void();

// Answers the requests: as a CGI program, page() once, and its status is the
// exit status; as a FastCGI responder, every request that arrives until
// SIGTERM, each status the request's application status. start(), when
// given, runs once in each process that answers, before its first request
// and in the process's own environment.
//
// The responder takes one option, "--workers N": a process that keeps N
// responders on the socket and starts each again when it ends (workers.h).
// Without it the responder serves alone, for a process manager that keeps
// its own count (lighttpd's mod_fastcgi).
int serve(int argc, char** argv, Page* page, Start* start = nullptr);

}  // namespace cgi
