// greeting-page: greets with the server's local time at the start of the
// request and the client's address, as an HTML page.
#include <ctime>

#include "cgi/date.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "cgi/serve.h"

static int page() {
  cgi::DateBuffer date;
  // The clock before the body is read and anything is written: the page
  // shows when the request came.
  std::string_view now = cgi::local_date(cgi::now(), date);

  cgi::put(
      "Cache-Control: no-cache\n"
      "Content-type: text/html\n\n"
      "<html><head><title>Hello CGI World</title></head>\t"
      "<body><h1 align=center>Hello HTML World</h1>  \t<hr/>\n"
      "Hello World<br/>\n"
      "This program was generated at: ");
  cgi::put(now);  // ends in its own line feed
  cgi::put("\n<br/>Your current IP address is: ");
  cgi::put_html(cgi::env("REMOTE_ADDR"));
  cgi::put("<br/></body></html>");
  return cgi::finish("greeting-page");
}

int main(int argc, char** argv) {
  return cgi::serve(argc, argv, page, cgi::read_zone);
}
