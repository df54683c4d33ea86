// query-mirror: shows the request's query string whole, as received, then
// as a table of its name/value fields. Fields without a name or a value are
// left out of the table and reported on standard error instead.
#include "cgi/fields.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "cgi/serve.h"

static int page() {
  std::string_view query = cgi::env("QUERY_STRING");

  cgi::put(
      "Cache-Control: no-cache\n"
      "Content-type: text/html\n\n"
      "<html><head><title>GET query string</title></head>\t"
      "<body><h1 align=center>GET query string</h1>  \t<hr/>\n"
      "Raw query string: ");
  cgi::put_html(query);
  cgi::put("\n<br/><br/><table> Formatted Query String:");

  cgi::for_each_field(query, [](std::string_view text) {
    cgi::Field f = cgi::parse_field(text);
    if (!f.complete()) {
      cgi::log("<empty field>\n");
      return;
    }
    // The name is padded to 8 bytes as received, then escaped.
    cgi::put("<tr><td>");
    cgi::put_html(f.name);
    cgi::put_spaces(f.name.size() < 8 ? 8 - f.name.size() : 0);
    cgi::put(":</td><td>");
    cgi::put_html(f.value);
    cgi::put("</td></tr>\n");
  });

  cgi::put("</table></body></html>");
  return cgi::finish("query-mirror");
}

int main(int argc, char** argv) { return cgi::serve(argc, argv, page); }
