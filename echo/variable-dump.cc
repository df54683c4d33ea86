// variable-dump: lists every environment entry the server started the page
// with, in the order it holds them, each as NAME=value unchanged but escaped.
#include <unistd.h>

#include "cgi/response.h"
#include "cgi/serve.h"

static int page() {
  cgi::put(
      "Cache-Control: no-cache\n"
      "Content-type: text/html\n\n"
      "<html><head><title>Environment Variables</title></head> \t"
      "<body><h1 align=center>Environment Variables</h1>   \t<hr/>\n");
  for (char** e = environ; e && *e; ++e) {
    cgi::put_html(*e);
    cgi::put("\n<br/>");
  }
  cgi::put("</body></html>");
  return cgi::finish("variable-dump");
}

int main(int argc, char** argv) { return cgi::serve(argc, argv, page); }
