// request-data: what the server handed this program, explained, as one JSON
// document: the CGI meta-variables with their verdicts, the request
// headers, the server's own variables, the query, the cookies, the whole
// body and the client's address. request-page shows the same as HTML.
//
// Every string is well-formed JSON whatever the bytes: a value that is not
// UTF-8 comes with U+FFFD for its ill-formed bytes and, beside it as
// NAME_base64, its exact bytes.
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "cgi/decode.h"
#include "cgi/inspect.h"
#include "cgi/response.h"
#include "cgi/serve.h"

namespace in = cgi::inspect;

// "key": "value", and "key_base64" beside it when value is not UTF-8.
static void member(std::string_view key, std::string_view value) {
  cgi::put("\"");
  cgi::put(key);
  cgi::put("\": \"");
  const bool utf8 = cgi::put_json_text(value);
  cgi::put("\"");
  if (utf8) return;
  cgi::put(", \"");
  cgi::put(key);
  cgi::put("_base64\": \"");
  cgi::put_base64(value);
  cgi::put("\"");
}

// "key": "text", for text of this program's own.
static void text(std::string_view key, std::string_view value) {
  cgi::put("\"");
  cgi::put(key);
  cgi::put("\": \"");
  cgi::put_json(value);
  cgi::put("\"");
}

// "key": "text", for a meaning, which needs no escaping.
static void plain(std::string_view key, std::string_view value) {
  cgi::put("\"");
  cgi::put(key);
  cgi::put("\": \"");
  cgi::put(value);
  cgi::put("\"");
}

// The same, or "key": null.
static void maybe(std::string_view key, std::optional<std::string_view> value) {
  if (value) return member(key, *value);
  cgi::put("\"");
  cgi::put(key);
  cgi::put("\": null");
}

static void maybe(std::string_view key, const std::optional<std::string>& value) {
  maybe(key, value ? std::optional<std::string_view>(*value) : std::nullopt);
}

static void number(std::string_view key, std::uint64_t n) {
  cgi::put("\"");
  cgi::put(key);
  cgi::put("\": ");
  cgi::put(std::to_string(n));
}

static void flag(std::string_view key, std::optional<bool> b) {
  cgi::put("\"");
  cgi::put(key);
  cgi::put(!b ? "\": null" : *b ? "\": true" : "\": false");
}

// ",\n" between the items of a list, and the indent of the next.
static void next(bool& first, std::string_view indent) {
  cgi::put(first ? "\n" : ",\n");
  cgi::put(indent);
  first = false;
}

// Fields of a query or a form body: raw, then name and value decoded.
static void fields(const std::vector<in::Field>& fs) {
  cgi::put("[");
  bool first = true;
  for (const in::Field& f : fs) {
    next(first, "      ");
    cgi::put("{");
    member("raw", f.raw);
    cgi::put(", ");
    member("name", cgi::form_decode(f.name));
    cgi::put(", ");
    maybe("value", f.value ? std::optional(cgi::form_decode(*f.value))
                            : std::nullopt);
    cgi::put(", ");
    flag("malformed", f.malformed);
    cgi::put("}");
  }
  cgi::put(first ? "]" : "\n    ]");
}

// Shown bytes as "text" when they are UTF-8, otherwise as "base64".
static void content(std::string_view bytes, bool text) {
  if (text) return member("text", bytes);
  cgi::put("\"base64\": \"");
  cgi::put_base64(bytes);
  cgi::put("\"");
}

static int page() {
  const in::Request r = in::inspect(environ, 0, ::isatty(0) == 1);

  cgi::put(
      "Cache-Control: no-cache\n"
      "Content-type: application/json\n\n"
      "{\n  \"meta\": {");
  bool first = true;
  for (const in::Meta& m : r.meta) {
    next(first, "    ");
    cgi::put("\"");
    cgi::put(m.name);
    cgi::put("\": {");
    maybe("value", m.value());
    cgi::put(", \"state\": \"");
    cgi::put(in::name(m.state));
    cgi::put("\", \"requirement\": \"");
    cgi::put(in::name(m.requirement));
    cgi::put("\", ");
    flag("valid", m.valid);
    cgi::put(", ");
    if (m.reason.empty())
      cgi::put("\"reason\": null");
    else
      text("reason", m.reason);
    cgi::put(", ");
    plain("meaning", m.meaning);
    cgi::put("}");
  }

  cgi::put("\n  },\n  \"headers\": [");
  first = true;
  for (const in::Header& h : r.headers) {
    next(first, "    ");
    cgi::put("{");
    member("name", h.name);
    cgi::put(", ");
    member("variable", h.variable->name);
    cgi::put(", ");
    member("value", h.variable->value);
    if (h.proxy)
      cgi::put(
          ", \"warning\": \"Any client can send a Proxy header; a program "
          "that reads HTTP_PROXY as its proxy setting sends its own "
          "requests where the client says (httpoxy).\"");
    cgi::put("}");
  }

  cgi::put(first ? "],\n  \"other\": [" : "\n  ],\n  \"other\": [");
  first = true;
  for (const in::Other& o : r.other) {
    next(first, "    ");
    cgi::put("{");
    member("variable", o.variable->name);
    cgi::put(", ");
    member("value", o.variable->value);
    cgi::put(", ");
    if (o.meaning.empty())
      cgi::put("\"meaning\": null");
    else
      plain("meaning", o.meaning);
    cgi::put("}");
  }

  cgi::put(first ? "],\n  \"query\": {\n    " : "\n  ],\n  \"query\": {\n    ");
  member("raw", r.query);
  cgi::put(",\n    \"fields\": ");
  fields(r.query_fields);

  cgi::put("\n  },\n  \"cookies\": [");
  first = true;
  for (const in::Cookie& c : r.cookies) {
    next(first, "    ");
    cgi::put("{");
    maybe("name", c.name);
    cgi::put(", ");
    member("value", c.value);
    cgi::put(", ");
    maybe("decoded", cgi::bad_escape(c.value)
                          ? std::nullopt
                          : std::optional(cgi::percent_decode(c.value)));
    cgi::put("}");
  }

  const in::Body& b = r.body;
  cgi::put(first ? "],\n  \"body\": {\n    " : "\n  ],\n  \"body\": {\n    ");
  number("length", b.length);
  cgi::put(",\n    ");
  // A JSON number has no bound: the digits go as they came.
  cgi::put("\"content_length\": ");
  cgi::put(b.content_length.value_or("null"));
  cgi::put(",\n    ");
  maybe("content_type", b.content_type);
  cgi::put(",\n    ");
  flag("truncated", b.truncated);
  cgi::put(",\n    ");
  content(b.shown, b.text);
  cgi::put(",\n    \"form\": ");
  if (b.kind == in::Body::Kind::form)
    fields(in::fields(b.shown));
  else
    cgi::put("null");
  cgi::put(",\n    \"parts\": ");
  if (b.kind == in::Body::Kind::multipart) {
    cgi::put("[");
    first = true;
    for (const cgi::Part& p : b.parts) {
      next(first, "      ");
      cgi::put("{");
      maybe("name", p.name);
      cgi::put(", ");
      maybe("filename", p.filename);
      cgi::put(", ");
      maybe("content_type", p.content_type);
      cgi::put(", ");
      number("size", p.size);
      cgi::put(", ");
      flag("truncated", p.size > p.start.size());
      cgi::put(", ");
      content(p.start, p.text);
      cgi::put("}");
    }
    cgi::put(first ? "]" : "\n    ]");
  } else {
    cgi::put("null");
  }
  cgi::put(",\n    ");
  number("parts_left_out", b.parts_left_out);
  cgi::put(",\n    \"notes\": [");
  first = true;
  for (const std::string& note : b.notes) {
    if (!first) cgi::put(", ");
    first = false;
    cgi::put("\"");
    cgi::put_json_text(note);
    cgi::put("\"");
  }

  cgi::put("]\n  },\n  \"client\": {\n    ");
  maybe("address", r.client.address);
  cgi::put(",\n    ");
  maybe("port", r.client.port);
  cgi::put(",\n    \"forwarded\": [");
  first = true;
  for (const in::Forward& f : r.client.forwarded) {
    next(first, "      ");
    cgi::put("{");
    plain("header", f.header);
    cgi::put(", ");
    member("address", f.address);
    cgi::put("}");
  }
  cgi::put(first ? "]\n  },\n  " : "\n    ]\n  },\n  ");
  flag("session_ended", r.session_ended);
  cgi::put("\n}\n");
  return cgi::finish("request-data");
}

int main(int argc, char** argv) { return cgi::serve(argc, argv, page); }
