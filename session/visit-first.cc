// visit-first: the first page of the cookie session demonstration. The name
// form's POST starts a session: the posted username, kept urlencoded as the
// browser sent it, becomes the cookie username=VALUE, and the marker cookie
// of an ended session is removed. A plain GET shows the name the cookie
// holds, or that there is no session. Nothing is kept on the server.
//
// A name is refused, with a page that says why and no cookie, whenever the
// cookie could not hold it exactly as it was sent, and when the browser
// says another site sent the form: one site must not plant a name in a
// visitor's browser for another.
#include <optional>
#include <string_view>

#include "cgi/cookie.h"
#include "cgi/decode.h"
#include "cgi/fields.h"
#include "cgi/origin.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "cgi/serve.h"
#include "cgi/session.h"

// A header's value, or nothing when the request did not carry it.
static std::optional<std::string_view> header(const char* name) {
  const char* v = cgi::variable(name);
  if (!v) return std::nullopt;
  return v;
}

// The username field of an urlencoded body's first line: the bytes after
// "username=" in the first field with that name, and where the field ends.
struct Posted {
  std::string_view value;
  bool leading_equals = false;  // "=" bytes before the name
  bool last = false;            // the field runs to the end of what was read
};

static std::optional<Posted> posted_name(std::string_view line) {
  std::optional<Posted> found;
  cgi::for_each_field(line, [&](std::string_view text) {
    cgi::Field f = cgi::parse_field(text);
    if (found || f.name != "username") return;
    const char* after = f.name.data() + f.name.size();
    const char* end = text.data() + text.size();
    if (after != end) ++after;  // the "=" that ends the name
    Posted p;
    p.value = std::string_view(after, static_cast<std::size_t>(end - after));
    p.leading_equals = f.name.data() != text.data();
    p.last = end == line.data() + line.size();
    found = p;
  });
  return found;
}

// The username cookie of a session that is still on, if any.
static std::optional<std::string_view> session_name() {
  std::optional<std::string_view> cookie = header("HTTP_COOKIE");
  if (!cookie || cgi::session_ended(*cookie)) return std::nullopt;
  return cgi::cookie_value(*cookie, "username");
}

// Why a posted name is not kept: the page's paragraph, or nothing when it
// can be.
static std::string_view refusal(const cgi::BodyLine& line,
                                const std::optional<Posted>& name) {
  if (cgi::cross_site(header("HTTP_ORIGIN"), header("HTTP_SEC_FETCH_SITE"),
                      cgi::env("HTTP_HOST")))
    return "<p>This form was sent from another site, and only this site's "
           "own form may start a session. No cookie was set.</p>\n";
  if (line.cut && (!name || name->last))
    return "<p>That form is longer than the 999 bytes this page reads of "
           "it, and the name did not fit. No cookie was set.</p>\n";
  if (!name || name->value.empty())
    return "<p>No name was sent. No cookie was set.</p>\n";
  if (!cgi::cookie_safe(name->value))
    return "<p>That name cannot be kept in a cookie as it was sent: a "
           "cookie value holds no spaces, quotes, commas, semicolons, "
           "backslashes, control bytes or bytes outside ASCII. "
           "No cookie was set.</p>\n";
  if (name->leading_equals || name->value.find('=') != std::string_view::npos)
    return "<p>That name holds an \"=\" that a form would have sent as "
           "%3D; it cannot be kept as it was sent. No cookie was "
           "set.</p>\n";
  if (cgi::session_ended(name->value))
    return "<p>That name holds \"destroyed\", the mark of an ended session, "
           "so the session pages would read it as ended at once. No cookie "
           "was set.</p>\n";
  return {};
}

static int page() {
  const bool post = cgi::env("REQUEST_METHOD") == "POST";
  // The body is read whatever the method: a server that streams it into
  // the pipe fails the request when the page exits without reading it.
  const cgi::BodyLine line = cgi::raw_body_line();
  const std::optional<Posted> posted =
      post ? posted_name(line.text) : std::nullopt;
  const std::string_view refused = post ? refusal(line, posted) : "";
  std::optional<std::string_view> name;
  if (post && refused.empty()) name = posted->value;
  if (!post) name = session_name();

  cgi::put("Cache-Control: no-cache\n");
  if (post && refused.empty()) {
    // Every byte of the name is a cookie-octet: it cannot end the header
    // or add an attribute.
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
  if (!refused.empty()) {
    cgi::put(refused);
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

int main(int argc, char** argv) { return cgi::serve(argc, argv, page); }
