// request-page: what the server handed this program, explained for a
// person: the CGI meta-variables with what each means, what CGI requires of
// it and whether its value is well-formed, the request headers, the
// server's own variables, the query and cookies taken apart, the whole body,
// the client's address and what the server says of the connection (its
// scheme and TLS). request-data gives the same as JSON.
//
// Every value reflected is HTML-escaped; decoded values and the body show
// their control bytes as visible symbols. Whatever the request, the page
// stays under 1 MiB: it says how many rows of a list it leaves out and how
// many bytes of a value it cuts.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/decode.h"
#include "cgi/inspect.h"
#include "cgi/response.h"
#include "cgi/serve.h"
#include "cgi/utf8.h"

namespace in = cgi::inspect;

// The symbol U+2400 + c (U+2421 for DEL) that stands for control byte c,
// in a span so that it does not read as the text it looks like.
static void put_control(unsigned char c) {
  const char symbol[] = {'\xe2', '\x90',
                         static_cast<char>(c == 0x7f ? 0xa1 : 0x80 + c)};
  cgi::put("<span class=\"c\">");
  cgi::put(std::string_view(symbol, sizeof symbol));
  cgi::put("</span>");
}

// s as text: escaped, its control bytes as symbols and each byte of an
// ill-formed UTF-8 sequence as \xHH. With lines, a line feed stays a line
// break.
static void put_visible(std::string_view s, bool lines) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes that stand as they are
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII, most of any text, stands as it is: one comparison.
    if (c - 0x20u < 0x5fu) {
      ++i;
      continue;
    }
    std::size_t n = 1;
    bool plain = (c >= 0x20 && c != 0x7f) || (c == '\n' && lines);
    if (c >= 0x80) {
      cgi::Utf8 u = cgi::utf8_at(s.substr(i));
      n = u.size;
      plain = u.valid;
    }
    if (plain) {
      i += n;
      continue;
    }
    cgi::put_html(s.substr(run, i - run));
    if (c < 0x80) {
      put_control(c);
    } else {
      cgi::put("<span class=\"c\">");
      for (std::size_t k = i; k < i + n; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        const char hex[] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
        cgi::put(std::string_view(hex, sizeof hex));
      }
      cgi::put("</span>");
    }
    i += n;
    run = i;
  }
  cgi::put_html(s.substr(run));
}

// Lines of 16 bytes: the offset, the bytes in hex, and the bytes that are
// printable ASCII.
static void put_hex_dump(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t at = 0; at < s.size(); at += 16) {
    char offset[10];
    for (int k = 0; k < 8; ++k) offset[k] = kHex[at >> (28 - 4 * k) & 15];
    offset[8] = offset[9] = ' ';
    cgi::put(std::string_view(offset, sizeof offset));
    std::string_view line = s.substr(at, 16);
    for (std::size_t k = 0; k < 16; ++k) {
      char cell[4] = {' ', ' ', ' ', ' '};
      if (k < line.size()) {
        const auto b = static_cast<unsigned char>(line[k]);
        cell[0] = kHex[b >> 4];
        cell[1] = kHex[b & 15];
      }
      cgi::put(std::string_view(cell, k == 7 ? 4 : 3));
    }
    cgi::put(" |");
    for (char ch : line) {
      const auto b = static_cast<unsigned char>(ch);
      cgi::put_html(b >= 0x20 && b < 0x7f ? std::string_view(&ch, 1) : ".");
    }
    cgi::put("|\n");
  }
}

// Bytes shown as text or as a hex dump, in a block with id, if any.
static void put_bytes(std::string_view s, bool text, std::string_view id) {
  cgi::put(text ? "<pre" : "<pre class=\"hex\"");
  if (!id.empty()) {
    cgi::put(" id=\"");
    cgi::put(id);
    cgi::put(text ? "-text\">" : "-hex\">");
  } else {
    cgi::put(">");
  }
  if (text)
    put_visible(s, true);
  else
    put_hex_dump(s);
  cgi::put("</pre>\n");
}


// "1 more byte", "2 more bytes": n and its noun.
static void put_more(std::uint64_t n, std::string_view one,
                     std::string_view many) {
  cgi::put_decimal(n);
  cgi::put(" more ");
  cgi::put(n == 1 ? one : many);
}

// After a value cut short: how many bytes at its end are not shown.
static void put_cut(std::uint64_t cut) {
  if (cut == 0) return;
  cgi::put(" <span class=\"bad\">and ");
  put_more(cut, "byte", "bytes");
  cgi::put(", not shown</span>");
}

// After a list: how many of its rows are not shown.
static void put_left_out(std::uint64_t n, std::string_view one,
                         std::string_view many) {
  if (n == 0) return;
  cgi::put("<p>");
  put_more(n, one, many);
  cgi::put(n == 1 ? " is not shown.</p>\n" : " are not shown.</p>\n");
}

// A value that may be absent: as code, or a note that it is not there;
// the markup before and after it, when given, joined with the value's own
// into as few pieces as there can be.
template <cgi::Literal Before = "", cgi::Literal After = "">
static void put_value(std::optional<std::string_view> v) {
  if (!v) return cgi::put<Before, "<em>absent</em>", After>();
  if (v->empty()) return cgi::put<Before, "<em>empty</em>", After>();
  cgi::put<Before, "<code>">();
  cgi::put_html(*v);
  cgi::put<"</code>", After>();
}

// A value taken out of its encoding, such as a part's name: as put_value()
// shows one, with its control bytes as symbols.
static void put_unquoted(const std::optional<std::string>& v) {
  if (!v) return cgi::put("<em>absent</em>");
  if (v->empty()) return cgi::put("<em>empty</em>");
  cgi::put("<code>");
  put_visible(*v, false);
  cgi::put("</code>");
}

// The fields of a query or a form body, each as sent and decoded, and the
// count of those left out.
static void put_fields(const std::vector<in::Field>& fields,
                       std::uint64_t more) {
  if (fields.empty()) return put_left_out(more, "field", "fields");
  cgi::put(
      "<table><thead><tr><th style=\"width:6%\">#</th>"
      "<th style=\"width:34%\">As sent</th><th style=\"width:25%\">Name</th>"
      "<th>Value</th></tr></thead><tbody>\n");
  std::size_t k = 0;
  for (const in::Field& f : fields) {
    cgi::put("<tr><td data-label=\"#\">");
    cgi::put_decimal(++k);
    put_value<"</td><td data-label=\"As sent\">">(f.raw);
    if (f.malformed)
      cgi::put(
          " <span class=\"bad\">malformed: a % without two hex digits, left "
          "as it is</span>");
    cgi::put("</td><td data-label=\"Name\">");
    if (f.name.empty())
      cgi::put("<em>empty</em>");
    else
      put_visible(cgi::form_decode(f.name), false);
    cgi::put("</td><td data-label=\"Value\">");
    if (f.value)
      put_visible(cgi::form_decode(*f.value), false);
    else
      cgi::put("<em>no \"=\"</em>");
    cgi::put("</td></tr>\n");
  }
  cgi::put("</tbody></table>\n");
  put_left_out(more, "field", "fields");
}

// The meta-variables, each with its meaning, value, state, requirement
// and verdict.
static void put_meta(const std::array<in::Meta, in::kMetaCount>& all) {
  cgi::put(
      "<h2 id=\"meta\">CGI meta-variables</h2>\n"
      "<p>The 17 variables of CGI/1.1 (RFC 3875, section 4.1), in its order. "
      "<em>Present</em> has a value, <em>empty</em> is set to nothing, "
      "<em>absent</em> was not passed at all.</p>\n"
      "<table><thead><tr><th style=\"width:24%\">Variable</th>"
      "<th style=\"width:25%\">Value</th><th style=\"width:10%\">State</th>"
      "<th style=\"width:17%\">Required</th><th>Verdict</th></tr></thead>"
      "<tbody>\n");
  for (const in::Meta& m : all) {
    cgi::put("<tr id=\"");
    cgi::put(m.name);
    cgi::put("\"><td data-label=\"Variable\"><code>");
    cgi::put(m.name);
    cgi::put("</code><br><small>");
    cgi::put(m.meaning);
    put_value<"</small></td><td data-label=\"Value\">">(m.shown());
    put_cut(m.cut);
    // Each state and requirement as constant text with the cells' markup
    // around it: one piece of known size, not three.
    switch (m.state) {
      case in::State::present:
        cgi::put("</td><td data-label=\"State\">present</td>"
                 "<td data-label=\"Required\">");
        break;
      case in::State::empty:
        cgi::put("</td><td data-label=\"State\">empty</td>"
                 "<td data-label=\"Required\">");
        break;
      case in::State::absent:
        cgi::put("</td><td data-label=\"State\">absent</td>"
                 "<td data-label=\"Required\">");
        break;
    }
    switch (m.requirement) {
      case in::Requirement::must:
        cgi::put("MUST</td><td data-label=\"Verdict\">");
        break;
      case in::Requirement::must_with_body:
        cgi::put("MUST with a body</td><td data-label=\"Verdict\">");
        break;
      case in::Requirement::must_if_authenticated:
        cgi::put("MUST when authenticated</td><td data-label=\"Verdict\">");
        break;
      case in::Requirement::should:
        cgi::put("SHOULD</td><td data-label=\"Verdict\">");
        break;
      case in::Requirement::may:
        cgi::put("MAY</td><td data-label=\"Verdict\">");
        break;
    }
    // Most have no reason: the verdict and the row's end in one piece.
    if (m.reason.empty()) {
      if (!m.valid)
        cgi::put("<small>no form to check</small></td></tr>\n");
      else if (*m.valid)
        cgi::put("valid</td></tr>\n");
      else
        cgi::put("<span class=\"bad\">invalid</span></td></tr>\n");
      continue;
    }
    if (!m.valid)
      cgi::put("<small>no form to check</small><br><small>");
    else if (*m.valid)
      cgi::put("valid<br><small>");
    else
      cgi::put("<span class=\"bad\">invalid</span><br><small>");
    cgi::put_html(m.reason);
    cgi::put("</small></td></tr>\n");
  }
  cgi::put("</tbody></table>\n");
}

// The request headers, by the HTTP_ variables they came in.
static void put_headers(const std::vector<in::Header>& all,
                        std::uint64_t more) {
  cgi::put(
      "<h2 id=\"headers\">Request headers</h2>\n"
      "<p>Each request header reaches the program as a variable "
      "<code>HTTP_</code><em>NAME</em>: the name in upper case with "
      "<code>-</code> turned into <code>_</code>. The case of the name as "
      "sent, and whether it had <code>-</code> or <code>_</code>, are lost on "
      "the way; the names below are rebuilt. A server may join repeated "
      "headers into one.</p>\n");
  if (all.empty() && more == 0) {
    cgi::put("<p>None.</p>\n");
  } else if (!all.empty()) {
    cgi::put(
        "<table><thead><tr><th style=\"width:22%\">Header</th>"
        "<th style=\"width:26%\">Variable</th><th>Value</th></tr></thead>"
        "<tbody>\n");
    for (const in::Header& h : all) {
      cgi::put("<tr><td data-label=\"Header\">");
      cgi::put_html(h.name);
      cgi::put("</td><td data-label=\"Variable\"><code>");
      cgi::put_html(h.variable->name);
      put_value<"</code></td><td data-label=\"Value\">">(h.variable->value);
      if (h.proxy)
        cgi::put(
            "<br><span class=\"bad\">Warning:</span> any client can send a "
            "<code>Proxy</code> header. A program that reads "
            "<code>HTTP_PROXY</code> as its proxy setting sends its own "
            "requests wherever the client says (httpoxy, CVE-2016-5385); a "
            "server should drop this header.");
      cgi::put("</td></tr>\n");
    }
    cgi::put("</tbody></table>\n");
  }
  put_left_out(more, "header", "headers");
}

// The server's own variables, with what the known ones mean.
static void put_other(const std::vector<in::Other>& all, std::uint64_t more) {
  cgi::put(
      "<h2 id=\"other\">The server's own variables</h2>\n"
      "<p>What this server passed besides CGI's variables and the headers: "
      "not part of CGI/1.1, so another server may not pass them.</p>\n");
  if (all.empty() && more == 0) {
    cgi::put("<p>None.</p>\n");
  } else if (!all.empty()) {
    cgi::put(
        "<table><thead><tr><th style=\"width:26%\">Variable</th>"
        "<th style=\"width:40%\">Value</th><th>Meaning</th></tr></thead>"
        "<tbody>\n");
    for (const in::Other& o : all) {
      cgi::put("<tr><td data-label=\"Variable\"><code>");
      cgi::put_html(o.variable->name);
      put_value<"</code></td><td data-label=\"Value\">",
                "</td><td data-label=\"Meaning\">">(o.variable->value);
      cgi::put(o.meaning);
      cgi::put("</td></tr>\n");
    }
    cgi::put("</tbody></table>\n");
  }
  put_left_out(more, "variable", "variables");
}

// The query as received and its fields decoded.
static void put_query(const in::Request& r) {
  cgi::put("<h2 id=\"query\">Query</h2>\n");
  if (r.query.empty()) {
    cgi::put("<p>No query.</p>\n");
  } else {
    cgi::put("<p>As received: <code>");
    cgi::put_html(in::shown(r.query, r.query_cut));
    cgi::put("</code>");
    put_cut(r.query_cut);
    cgi::put(
        "</p>\n<p>Split at <code>&amp;</code>, then at the first "
        "<code>=</code>; names and values decoded as a form does "
        "(<code>+</code> is a space, <code>%XX</code> a byte).</p>\n");
    put_fields(r.query_fields, r.query_fields_left_out);
  }
}

// The Cookie header, its cookies, and whether it ends the session.
static void put_cookies(const in::Request& r) {
  cgi::put("<h2 id=\"cookies\">Cookies</h2>\n");
  if (!r.cookie_header) {
    cgi::put("<p>No Cookie header: the session pages show None.</p>\n");
  } else {
    cgi::put("<p>The Cookie header: <code>");
    cgi::put_html(in::shown(*r.cookie_header, r.cookie_header_cut));
    cgi::put("</code>");
    put_cut(r.cookie_header_cut);
    cgi::put(
        "</p>\n"
        "<table><thead><tr><th style=\"width:30%\">Name</th>"
        "<th style=\"width:35%\">Value</th><th>Decoded</th></tr></thead>"
        "<tbody>\n");
    for (const in::Cookie& c : r.cookies) {
      cgi::put("<tr><td data-label=\"Name\">");
      if (c.name)
        put_value(*c.name);
      else
        cgi::put("<em>no name</em> (a cookie set without \"=\")");
      put_value<"</td><td data-label=\"Value\">",
                "</td><td data-label=\"Decoded\">">(c.value);
      if (cgi::bad_escape(c.value))
        cgi::put("<em>does not decode</em>");
      else
        put_visible(cgi::percent_decode(c.value), false);
      cgi::put("</td></tr>\n");
    }
    cgi::put("</tbody></table>\n");
    put_left_out(r.cookies_left_out, "cookie", "cookies");
    cgi::put(r.session_ended
                 ? "<p>The session pages read this header as an ended "
                   "session: it holds <code>destroyed</code>.</p>\n"
                 : "<p>The session pages do not read this header as an "
                   "ended session.</p>\n");
  }
}

// The parts of a multipart body, each with the start of its content.
static void put_parts(const in::Body& b) {
  cgi::put(
      "<p>Its parts:</p>\n"
      "<table><thead><tr><th style=\"width:15%\">Name</th>"
      "<th style=\"width:17%\">File name</th><th style=\"width:15%\">Type</th>"
      "<th style=\"width:11%\">Size</th><th>Start</th></tr></thead><tbody>\n");
  for (const cgi::Part& p : b.parts) {
    cgi::put("<tr><td data-label=\"Name\">");
    put_unquoted(p.name);
    if (!p.note.empty()) {
      cgi::put("<br><span class=\"bad\">");
      cgi::put(p.note);
      cgi::put("</span>");
    }
    cgi::put("</td><td data-label=\"File name\">");
    put_unquoted(p.filename);
    cgi::put("</td><td data-label=\"Type\">");
    put_unquoted(p.content_type);
    cgi::put("</td><td data-label=\"Size\">");
    cgi::put_decimal(p.size);
    cgi::put(" bytes</td><td data-label=\"Start\">");
    put_bytes(p.start, p.text, {});
    cgi::put("</td></tr>\n");
  }
  cgi::put("</tbody></table>\n");
  if (b.parts_left_out) {
    cgi::put("<p>");
    cgi::put_decimal(b.parts_left_out);
    cgi::put(" more parts were read and are not shown.</p>\n");
  }
}

// The body: its length against CONTENT_LENGTH, what differs, its form
// fields or parts, and its bytes.
static void put_body(const in::Request& r) {
  const in::Body& b = r.body;
  cgi::put(
      "<h2 id=\"body\">Body</h2>\n"
      "<table><tbody>\n<tr><th style=\"width:30%\">Received</th><td>");
  cgi::put_decimal(b.length);
  cgi::put(" bytes</td></tr>\n<tr><th><code>CONTENT_LENGTH</code></th><td>");
  const in::Meta& length = r.meta[in::Meta::content_length];
  const in::Meta& type = r.meta[in::Meta::content_type];
  put_value(length.shown());
  put_cut(length.cut);
  cgi::put("</td></tr>\n<tr><th><code>CONTENT_TYPE</code></th><td>");
  put_value(type.shown());
  put_cut(type.cut);
  cgi::put("</td></tr>\n</tbody></table>\n");
  for (const std::string& note : b.notes) {
    cgi::put("<p class=\"bad\">");
    cgi::put_html(note);
    cgi::put("</p>\n");
  }
  if (b.kind == in::Body::Kind::form) {
    cgi::put("<p>Its fields, as a form sends them:</p>\n");
    put_fields(b.form, b.form_left_out);
  }
  if (b.kind == in::Body::Kind::multipart) put_parts(b);
  if (b.length == 0) {
    cgi::put("<p>No body.</p>\n");
  } else {
    cgi::put(b.text ? "<p>The body as text; control bytes are shown as "
                      "symbols such as \xe2\x90\x8d for a carriage "
                      "return.</p>\n"
                    : "<p>The body is not UTF-8 text; in hex:</p>\n");
    put_bytes(b.shown, b.text, "body");
    if (b.truncated) {
      cgi::put("<p>The first ");
      cgi::put_decimal(b.shown.size());
      cgi::put(" bytes are shown; the other ");
      cgi::put_decimal(b.length - b.shown.size());
      cgi::put(" were read and counted.</p>\n");
    }
  }
}

// The client address and the addresses that headers claim.
static void put_client(const in::Client& c) {
  cgi::put(
      "<h2 id=\"client\">Client</h2>\n"
      "<table><tbody>\n<tr><th style=\"width:30%\">Address "
      "(<code>REMOTE_ADDR</code>)</th><td>");
  put_value(c.address);
  put_cut(c.address_cut);
  cgi::put("</td></tr>\n<tr><th>Port (<code>REMOTE_PORT</code>)</th><td>");
  put_value(c.port);
  put_cut(c.port_cut);
  cgi::put("</td></tr>\n</tbody></table>\n");
  if (c.forwarded.empty() && c.forwarded_left_out == 0) {
    cgi::put(
        "<p>No <code>Forwarded</code>, <code>X-Forwarded-For</code> or "
        "<code>X-Real-IP</code> header claims another address.</p>\n");
  } else {
    if (!c.forwarded.empty()) {
      cgi::put("<p>Addresses that headers claim, in order:</p>\n<ol>\n");
      for (const in::Forward& f : c.forwarded) {
        cgi::put("<li>");
        cgi::put(f.header);
        cgi::put(": <code>");
        cgi::put_html(f.address);
        cgi::put("</code></li>\n");
      }
      cgi::put("</ol>\n");
    }
    put_left_out(c.forwarded_left_out, "address", "addresses");
  }
  cgi::put(
      "<p><span class=\"bad\">Warning:</span> any client can send "
      "<code>Forwarded</code>, <code>X-Forwarded-For</code> and "
      "<code>X-Real-IP</code> itself. They count only when a proxy you run "
      "sets them and drops what the client sent.</p>\n");
}

// What the server says of the connection: the scheme, whether a client
// certificate came, and each variable with its verdict.
static void put_connection(const in::Connection& c) {
  cgi::put(
      "<h2 id=\"connection\">Connection</h2>\n"
      "<p>How the client reached the server, as the server tells it. CGI/1.1 "
      "has no variable for this: these are the servers' own, by Apache's "
      "names, which lighttpd passes too and an nginx config can pass.</p>\n"
      "<table><tbody>\n<tr><th style=\"width:30%\">Scheme</th><td>");
  cgi::put(c.scheme);
  if (c.scheme_from.empty()) {
    cgi::put(
        " <small>(neither <code>HTTPS</code> nor <code>REQUEST_SCHEME</code> "
        "says otherwise)</small>");
  } else {
    cgi::put(" <small>(from <code>");
    cgi::put(c.scheme_from);
    cgi::put("</code>)</small>");
  }
  cgi::put("</td></tr>\n<tr><th>Client certificate</th><td>");
  if (c.certificate.empty())
    cgi::put(
        "<small>The server does not say: it passes no "
        "<code>SSL_CLIENT_VERIFY</code> or <code>SSL_CLIENT_CERT</code>."
        "</small>");
  else if (c.certificate == "none")
    cgi::put("None came.");
  else if (c.certificate == "verified")
    cgi::put("One came, and the server verified it.");
  else if (c.certificate == "unverified")
    cgi::put("One came, and the server let it pass unverified.");
  else if (c.certificate == "failed")
    cgi::put("One came, and it failed the server's verification.");
  else
    cgi::put("One came; the server does not say whether it verified it.");
  cgi::put("</td></tr>\n</tbody></table>\n");
  for (std::string_view note : c.notes) {
    cgi::put("<p class=\"bad\">");
    cgi::put(note);
    cgi::put("</p>\n");
  }
  cgi::put(
      "<table><thead><tr><th style=\"width:30%\">Variable</th>"
      "<th style=\"width:35%\">Value</th><th>Verdict</th></tr></thead>"
      "<tbody>\n");
  for (const in::Told& t : c.told) {
    cgi::put("<tr><td data-label=\"Variable\"><code>");
    cgi::put(t.name);
    cgi::put("</code><br><small>");
    cgi::put(t.meaning);
    // Most are absent: their row's end in one piece spares a few writes.
    if (!t.variable) {
      cgi::put(
          "</small></td><td data-label=\"Value\"><em>absent</em></td>"
          "<td data-label=\"Verdict\"><small>not passed</small></td></tr>\n");
      continue;
    }
    cgi::put("</small></td><td data-label=\"Value\">");
    put_value(t.shown());
    put_cut(t.cut);
    cgi::put("</td><td data-label=\"Verdict\">");
    if (!t.valid)
      cgi::put("<small>no verdict</small>");
    else if (*t.valid)
      cgi::put("valid");
    else
      cgi::put("<span class=\"bad\">invalid</span>");
    if (!t.reason.empty()) {
      cgi::put("<br><small>");
      cgi::put_html(t.reason);
      cgi::put("</small>");
    }
    cgi::put("</td></tr>\n");
  }
  cgi::put("</tbody></table>\n");
}

static int page() {
  const in::Request r = in::inspect(environ, 0);

  cgi::put(
      "Cache-Control: no-cache\n"
      "Content-type: text/html; charset=utf-8\n\n"
      "<!DOCTYPE html>\n"
      "<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>What the server handed this program</title>\n"
      "<link rel=\"icon\" href=\"/favicon.svg\">\n"
      "<style>\n"
      "body{font-family:sans-serif;max-width:64em;margin:1em auto;"
      "padding:0 1em;line-height:1.4}\n"
      "table{border-collapse:collapse;width:100%;table-layout:fixed}\n"
      "th,td{border:1px solid #ccc;padding:.2em .4em;text-align:left;"
      "vertical-align:top;overflow-wrap:anywhere}\n"
      "code,pre{font-family:monospace;overflow-wrap:anywhere}\n"
      "pre{white-space:pre-wrap;background:#f4f4f4;padding:.5em}\n"
      ".hex{white-space:pre;overflow-wrap:normal;overflow-x:auto}\n"
      ".bad{color:#b00020;font-weight:bold}\n"
      ".c{color:#0550ae;background:#ddf4ff}\n"
      "small{color:#555}\n"
      "@media (max-width:40em){table,tbody,tr,th,td{display:block}"
      "thead{display:none}tr{border:1px solid #ccc;margin:.4em 0}"
      "th,td{border:0;width:auto!important}td[data-label]::before{content:attr(data-label) \": \";"
      "font-weight:bold}}\n"
      "</style></head><body>\n"
      "<h1>What the server handed this program</h1>\n"
      "<p>A CGI program learns of its request from the variables the server "
      "starts it with and from the body on its standard input. This page "
      "lists them, says what each means and checks them against CGI/1.1 "
      "(RFC 3875). The same as JSON: "
      "<a href=\"/cgi-bin/C/request-data.cgi\">request-data</a>. "
      "<a href=\"/\">Home</a></p>\n"
      "<p><a href=\"#meta\">Meta-variables</a> · <a href=\"#headers\">Headers</a>"
      " · <a href=\"#other\">Other</a> · <a href=\"#query\">Query</a>"
      " · <a href=\"#cookies\">Cookies</a> · <a href=\"#body\">Body</a>"
      " · <a href=\"#client\">Client</a>"
      " · <a href=\"#connection\">Connection</a></p>\n");
  put_meta(r.meta);
  put_headers(r.headers, r.headers_left_out);
  put_other(r.other, r.other_left_out);
  put_query(r);
  put_cookies(r);
  put_body(r);
  put_client(r.client);
  put_connection(r.connection);
  cgi::put("</body></html>\n");
  return cgi::finish("request-page");
}

int main(int argc, char** argv) { return cgi::serve(argc, argv, page); }
