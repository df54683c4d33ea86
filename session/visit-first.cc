// visit-first: the first page of the cookie session demonstration. The name
// form's POST starts a session: the posted username, kept urlencoded as the
// browser sent it, becomes the cookie username=VALUE, and the marker cookie
// of an ended session is removed. A plain GET shows the name the cookie
// holds, or that there is no session. Nothing is kept on the server.
#include <cstdlib>
#include <optional>
#include <string_view>

#include "cgi/cookie.h"
#include "cgi/decode.h"
#include "cgi/fields.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "cgi/session.h"

// The value of the first username field of an urlencoded body, if any.
static std::optional<std::string_view> posted_name(std::string_view body) {
  std::optional<std::string_view> name;
  cgi::for_each_field(body, [&name](std::string_view text) {
    cgi::Field f = cgi::parse_field(text);
    if (!name && f.name == "username") name = f.value;
  });
  return name;
}

// The username cookie of a session that is still on, if any.
static std::optional<std::string_view> session_name() {
  const char* cookie = std::getenv("HTTP_COOKIE");
  if (!cookie || cgi::session_ended(cookie)) return std::nullopt;
  return cgi::cookie_value(cookie, "username");
}

int main() {
  const bool post = cgi::env("REQUEST_METHOD") == "POST";
  // The body is read whatever the method: a server that streams it into
  // the pipe fails the request when the page exits without reading it.
  std::string_view body = cgi::body_line();
  std::optional<std::string_view> name =
      post ? posted_name(body) : session_name();
  // A name that is not cookie-safe would change or break the header; it is
  // refused rather than altered, so the cookie always holds what was sent.
  const bool refused = post && !(name && cgi::cookie_safe(*name));

  cgi::put("Cache-Control: no-cache\n");
  if (post && !refused) {
    cgi::put("Set-Cookie: username=");
    cgi::put(*name);
    // The end marker is a cookie without a name; this removes it, so the
    // new session is not read as ended.
    cgi::put("\nSet-Cookie: ");
    cgi::put(cgi::kSessionMarker);
    cgi::put("; Max-Age=0\n");
  }
  cgi::put(
      "Content-type: text/html\n\n"
      "<html><head><title>C Sessions</title></head>\n"
      "<body><h1>C Sessions Page 1</h1>\n");
  if (refused) {
    cgi::put(
        name && !name->empty()
            ? "<p>That name cannot be kept in a cookie as it was sent: a "
              "cookie value holds no spaces, quotes, commas, semicolons, "
              "backslashes, control bytes or bytes outside ASCII. "
              "No cookie was set.</p>\n"
            : "<p>No name was sent. No cookie was set.</p>\n");
  } else if (name && !name->empty()) {
    cgi::put(post ? "<p>Hello, " : "<p>Welcome back, ");
    cgi::put_html(cgi::form_decode(*name));
    cgi::put(post ? "! Your browser now keeps your name in a cookie.</p>\n"
                  : "! Your browser sent your name in its cookie.</p>\n");
  } else {
    cgi::put(
        "<p>No session: your browser sent no name. "
        "Give one in the form to start.</p>\n");
  }
  cgi::put(
      "<a href=\"/cgi-bin/C/visit-second.cgi\">Session Page 2</a>"
      "<br />"
      "<a href=\"/cgi-bin/C/name-form.cgi\">C CGI Form</a>"
      "<br />"
      "<a href=\"/\">Home</a>"
      "</body>"
      "</html>");
  return cgi::finish("visit-first");
}
