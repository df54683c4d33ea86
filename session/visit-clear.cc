// visit-clear: ends the cookie session by setting the bare marker cookie
// "destroyed" (no name, no attributes), which the view page then finds in
// the Cookie header. The response is the same for every request.
#include "cgi/response.h"
#include "cgi/serve.h"

static int page() {
  cgi::put(
      "Cache-Control: no-cache\n"
      "Set-Cookie: destroyed\n"
      "Content-type: text/html\n\n"
      "<html>"
      "<head><title>C Session Destroyed</title></head>"
      "<body>"
      "<h1>C Session Destroyed</h1>"
      "<a href=\"/cgi-bin/C/visit-first.cgi\">Back to Page 1</a>"
      "<br />"
      "<a href=\"/cgi-bin/C/visit-second.cgi\">Back to Page 2</a>"
      "<br />"
      "<a href=\"/cgi-bin/C/name-form.cgi\">C CGI Form</a>"
      "</body>"
      "</html>");
  return cgi::finish("visit-clear");
}

int main(int argc, char** argv) { return cgi::serve(argc, argv, page); }
