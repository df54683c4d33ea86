// body-mirror: shows the first line of the request body under a heading,
// whatever the method.
#include "cgi/request.h"
#include "cgi/response.h"
#include "cgi/serve.h"

static int page() {
  cgi::put(
      "Cache-Control: no-cache\n"
      "Content-type: text/html\n\n"
      "<html><head><title>POST Message Body</title></head>\t"
      "<body><h1 align=center>POST Message Body</h1>  \t<hr/>\n"
      "Message Body: ");
  cgi::put_html(cgi::body_line());
  cgi::put("\n<br/></body></html>");
  return cgi::finish("body-mirror");
}

int main(int argc, char** argv) { return cgi::serve(argc, argv, page); }
