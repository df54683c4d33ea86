// inbound-report: sums up the request as a table of its protocol, its method
// and the first line of its body. The table is left open, as it always was.
#include "cgi/request.h"
#include "cgi/response.h"
#include "cgi/serve.h"

static int page() {
  cgi::put(
      "Cache-Control: no-cache\n"
      "Content-type: text/html\n\n"
      "<html><head><title>General Request Echo</title></head> \t"
      "<body><h1 align=center>General Request Echo</h1>   \t<hr/>\n"
      "<table>\n"
      "<tr><td>Protocol:</td><td>");
  cgi::put_html(cgi::env("SERVER_PROTOCOL"));
  cgi::put("</td></tr>\n<tr><td>Method:</td><td>");
  cgi::put_html(cgi::env("REQUEST_METHOD"));
  cgi::put("</td></tr>\n<tr><td>Message Body:</td><td> ");
  cgi::put_html(cgi::body_line());
  cgi::put("</td></tr>\n</body></html>");
  return cgi::finish("inbound-report");
}

int main(int argc, char** argv) { return cgi::serve(argc, argv, page); }
