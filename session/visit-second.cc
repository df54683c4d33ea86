// visit-second: the second page of the cookie session demonstration. Shows
// the Cookie header the browser sent, or None when there is none or the
// session was ended, with links back and a button that ends the session.

#include "cgi/request.h"
#include "cgi/response.h"
#include "cgi/serve.h"
#include "cgi/session.h"

static int page() {
  // An absent header and an ended session both read None; an empty one is
  // shown as it is.
  const char* cookie = cgi::variable("HTTP_COOKIE");

  cgi::put(
      "Cache-Control: no-cache\n"
      "Content-type: text/html\n\n"
      "<html><head><title>C Sessions</title></head>\n"
      "<body><h1>C Sessions Page 2</h1><table>");
  if (!cookie || cgi::session_ended(cookie)) {
    cgi::put("<tr><td>Cookie:</td><td>None</td></tr>\n");
  } else {
    cgi::put("<tr><td>Cookie:</td><td>");
    cgi::put_html(cookie);
    cgi::put("</td></tr>\n");
  }
  cgi::put(
      "</table>"
      "<br />"
      "<a href=\"/cgi-bin/C/visit-first.cgi\">Session Page 1</a>"
      "<br />"
      "<a href=\"/cgi-bin/C/name-form.cgi\">C CGI Form</a>"
      "<br /><br />"
      "<form action=\"/cgi-bin/C/visit-clear.cgi\" method=\"get\">"
      "<button type=\"submit\">Destroy Session</button>"
      "</form>"
      "</body>"
      "</html>");
  return cgi::finish("visit-second");
}

int main(int argc, char** argv) { return cgi::serve(argc, argv, page); }
