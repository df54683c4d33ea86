// name-form: the start of the cookie session demonstration, a form that
// posts the visitor's name to the first session page. The page is the same
// for every request.
#include "cgi/response.h"
#include "cgi/serve.h"

static int page() {
  cgi::put(
      "Cache-Control: no-cache\n"
      "Content-type: text/html\n\n"
      "<html>"
      "<head><title>State Demo</title></head>"
      "<body>"
      "<h1 align=\"center\">Session Test</h1>"
      "<hr>"
      "<label for=\"cgi-lang\">CGI using C</label>"
      "<form action=\"/cgi-bin/C/visit-first.cgi\" method=\"Post\" id=\"form\">"
      "<label>What is your name? "
      "<input type=\"text\" name=\"username\" autocomplete=\"off\"></label>"
      "<br>"
      "<input type=\"submit\" value=\"Test Sessioning\">"
      "</form>"
      "<a href=\"/\" style=\"display:inline-block;margin-top:20px;\">Home</a>"
      "</body>"
      "</html>");
  return cgi::finish("name-form");
}

int main(int argc, char** argv) { return cgi::serve(argc, argv, page); }
