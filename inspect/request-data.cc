// request-data: what the server handed this program, explained, as one JSON
// document: the CGI meta-variables with their verdicts, the request
// headers, the server's own variables, the query, the cookies, the whole
// body, the client's address and what the server says of the connection
// (its scheme and TLS). request-page shows the same as HTML.
//
// Every string is well-formed JSON whatever the bytes: a value that is not
// UTF-8 comes with U+FFFD for its ill-formed bytes and, beside it as
// NAME_base64, its exact bytes. Whatever the request, the document stays
// under 1 MiB: what the analysis leaves out of a list or cuts off a value
// is counted beside it as NAME_left_out.
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "cgi/decode.h"
#include "cgi/inspect.h"
#include "cgi/response.h"
#include "cgi/serve.h"

namespace in = cgi::inspect;

// A member's name is a literal everywhere: as the size of a template's
// array, its length is known where it is written, and cgi::put() copies it
// with a few moves instead of a call. Each helper below writes the name so
// and leaves the rest to a function that is not a template.
template <std::size_t N>
using Key = const char (&)[N];

// The opening quote, the name and what follows it.
template <std::size_t N, std::size_t M>
[[gnu::always_inline]] inline void put_key(Key<N> key, Key<M> after) {
  cgi::put("\"");
  cgi::put(std::string_view(key, N - 1));
  cgi::put(std::string_view(after, M - 1));
}

// A value in quotes after its name, and "key_base64" beside it when the
// value is not UTF-8.
static void value_of(std::string_view key, std::string_view value) {
  const bool utf8 = cgi::put_json_text(value);
  cgi::put("\"");
  if (utf8) return;
  cgi::put(", \"");
  cgi::put(key);
  cgi::put("_base64\": \"");
  cgi::put_base64(value);
  cgi::put("\"");
}

static void own_text(std::string_view value) {
  cgi::put_json(value);
  cgi::put("\"");
}

static void meaning(std::string_view value) {
  cgi::put(value);
  cgi::put("\"");
}

static void decimal(std::uint64_t n) { cgi::put(std::to_string(n)); }

// "key": "value", and "key_base64" beside it when value is not UTF-8.
template <std::size_t N>
[[gnu::always_inline]] inline void member(Key<N> key, std::string_view value) {
  put_key(key, "\": \"");
  value_of(std::string_view(key, N - 1), value);
}

// "key": "text", for text of this program's own.
template <std::size_t N>
[[gnu::always_inline]] inline void text(Key<N> key, std::string_view value) {
  put_key(key, "\": \"");
  own_text(value);
}

// "key": "text", for a meaning, which needs no escaping.
template <std::size_t N>
[[gnu::always_inline]] inline void plain(Key<N> key, std::string_view value) {
  put_key(key, "\": \"");
  meaning(value);
}

// The same, or "key": null.
template <std::size_t N>
[[gnu::always_inline]] inline void maybe(Key<N> key,
                                         std::optional<std::string_view> value) {
  if (value) return member(key, *value);
  put_key(key, "\": null");
}

template <std::size_t N>
[[gnu::always_inline]] inline void maybe(Key<N> key,
                                         const std::optional<std::string>& value) {
  if (value) return member(key, *value);
  put_key(key, "\": null");
}

template <std::size_t N>
[[gnu::always_inline]] inline void number(Key<N> key, std::uint64_t n) {
  put_key(key, "\": ");
  decimal(n);
}

// ", key_left_out: n" after what was cut short or left out, when it was.
template <std::size_t N>
[[gnu::always_inline]] inline void left_out(Key<N> key, std::uint64_t n,
                                            std::string_view separator = ", ") {
  if (n == 0) return;
  cgi::put(separator);
  put_key(key, "_left_out\": ");
  decimal(n);
}

// A value cut short by its last cut bytes, which the count after it says.
template <std::size_t N>
[[gnu::always_inline]] inline void maybe(Key<N> key,
                                         std::optional<std::string_view> value,
                                         std::uint64_t cut) {
  maybe(key, value);
  left_out(key, cut);
}

template <std::size_t N>
[[gnu::always_inline]] inline void flag(Key<N> key, std::optional<bool> b) {
  if (!b)
    put_key(key, "\": null");
  else if (*b)
    put_key(key, "\": true");
  else
    put_key(key, "\": false");
}

// A list at depth 1 or 2 (levels of two spaces): "[]" when it is empty,
// otherwise each item, written by item(x), on a line of its own one level
// deeper.
template <class List, class Item>
static void list(const List& items, std::size_t depth, Item&& item) {
  static constexpr std::string_view kIndent[] = {"", "    ", "      "};
  static constexpr std::string_view kEnd[] = {"", "\n  ]", "\n    ]"};
  cgi::put("[");
  bool first = true;
  for (const auto& x : items) {
    cgi::put(first ? "\n" : ",\n");
    cgi::put(kIndent[depth]);
    first = false;
    item(x);
  }
  cgi::put(first ? "]" : kEnd[depth]);
}

// Fields of a query or a form body: raw, then name and value decoded.
static void fields(const std::vector<in::Field>& fs) {
  list(fs, 2, [](const in::Field& f) {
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
  });
}

// Shown bytes as "text" when they are UTF-8, otherwise as "base64".
static void content(std::string_view bytes, bool text) {
  if (text) return member("text", bytes);
  cgi::put("\"base64\": \"");
  cgi::put_base64(bytes);
  cgi::put("\"");
}

// The meta-variables, each with its value, state, requirement, verdict
// and meaning.
static void meta(const std::array<in::Meta, in::kMetaCount>& all) {
  cgi::put("\"meta\": {");
  bool first = true;
  for (const in::Meta& m : all) {
    cgi::put(first ? "\n    \"" : ",\n    \"");
    first = false;
    cgi::put(m.name);
    cgi::put("\": {");
    maybe("value", m.shown(), m.cut);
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
  cgi::put("\n  }");
}

// The request headers, by the HTTP_ variables they came in.
static void headers(const std::vector<in::Header>& all, std::uint64_t more) {
  cgi::put("\"headers\": ");
  list(all, 1, [](const in::Header& h) {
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
  });
  left_out("headers", more, ",\n  ");
}

// The server's own variables, with what the known ones mean.
static void other(const std::vector<in::Other>& all, std::uint64_t more) {
  cgi::put("\"other\": ");
  list(all, 1, [](const in::Other& o) {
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
  });
  left_out("other", more, ",\n  ");
}

// The query as received and its fields.
static void query(const in::Request& r) {
  cgi::put("\"query\": {\n    ");
  maybe("raw", in::shown(r.query, r.query_cut), r.query_cut);
  cgi::put(",\n    \"fields\": ");
  fields(r.query_fields);
  left_out("fields", r.query_fields_left_out, ",\n    ");
  cgi::put("\n  }");
}

// The cookies of the Cookie header, decoded where they decode.
static void cookies(const std::vector<in::Cookie>& all, std::uint64_t more) {
  cgi::put("\"cookies\": ");
  list(all, 1, [](const in::Cookie& c) {
    cgi::put("{");
    maybe("name", c.name);
    cgi::put(", ");
    member("value", c.value);
    cgi::put(", ");
    maybe("decoded", cgi::bad_escape(c.value)
                         ? std::nullopt
                         : std::optional(cgi::percent_decode(c.value)));
    cgi::put("}");
  });
  left_out("cookies", more, ",\n  ");
}

// The body: its length, what was announced, its bytes, its fields or
// parts, and what differs.
static void body(const in::Request& r) {
  const in::Body& b = r.body;
  const in::Meta& type = r.meta[in::Meta::content_type];
  cgi::put("\"body\": {\n    ");
  number("length", b.length);
  // A JSON number has no bound: the digits go as they came (up to
  // in::kDigits of them).
  cgi::put(",\n    \"content_length\": ");
  cgi::put(b.content_length.value_or("null"));
  cgi::put(",\n    ");
  maybe("content_type", type.shown(), type.cut);
  cgi::put(",\n    ");
  flag("truncated", b.truncated);
  cgi::put(",\n    ");
  content(b.shown, b.text);
  cgi::put(",\n    \"form\": ");
  if (b.kind == in::Body::Kind::form)
    fields(b.form);
  else
    cgi::put("null");
  left_out("form", b.form_left_out, ",\n    ");
  cgi::put(",\n    \"parts\": ");
  if (b.kind == in::Body::Kind::multipart) {
    list(b.parts, 2, [](const cgi::Part& p) {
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
      if (!p.note.empty()) {
        cgi::put(", ");
        plain("note", p.note);
      }
      cgi::put("}");
    });
  } else {
    cgi::put("null");
  }
  cgi::put(",\n    ");
  number("parts_left_out", b.parts_left_out);
  cgi::put(",\n    \"notes\": [");
  bool first = true;
  for (const std::string& note : b.notes) {
    if (!first) cgi::put(", ");
    first = false;
    cgi::put("\"");
    cgi::put_json_text(note);
    cgi::put("\"");
  }
  cgi::put("]\n  }");
}

// The client address and the addresses that headers claim.
static void client(const in::Client& c) {
  cgi::put("\"client\": {\n    ");
  maybe("address", c.address, c.address_cut);
  cgi::put(",\n    ");
  maybe("port", c.port, c.port_cut);
  cgi::put(",\n    \"forwarded\": ");
  list(c.forwarded, 2, [](const in::Forward& f) {
    cgi::put("{");
    plain("header", f.header);
    cgi::put(", ");
    member("address", f.address);
    cgi::put("}");
  });
  left_out("forwarded", c.forwarded_left_out, ",\n    ");
  cgi::put("\n  }");
}

// What the server says of the connection: the scheme, whether a client
// certificate came, each variable with its verdict, and where they disagree.
static void connection(const in::Connection& c) {
  cgi::put("\"connection\": {\n    ");
  plain("scheme", c.scheme);
  cgi::put(",\n    ");
  if (c.scheme_from.empty())
    cgi::put("\"scheme_from\": null");
  else
    plain("scheme_from", c.scheme_from);
  cgi::put(",\n    ");
  if (c.certificate.empty())
    cgi::put("\"client_certificate\": null");
  else
    plain("client_certificate", c.certificate);
  cgi::put(",\n    \"variables\": {");
  bool first = true;
  for (const in::Told& t : c.told) {
    cgi::put(first ? "\n      \"" : ",\n      \"");
    first = false;
    cgi::put(t.name);
    // Most are absent: their row in one piece spares a dozen writes.
    if (!t.variable) {
      cgi::put(
          "\": {\"value\": null, \"state\": \"absent\", \"valid\": null, "
          "\"reason\": null, \"meaning\": \"");
      cgi::put(t.meaning);
      cgi::put("\"}");
      continue;
    }
    cgi::put("\": {");
    maybe("value", t.shown(), t.cut);
    cgi::put(", \"state\": \"");
    cgi::put(in::name(t.state));
    cgi::put("\", ");
    flag("valid", t.valid);
    cgi::put(", ");
    if (t.reason.empty())
      cgi::put("\"reason\": null");
    else
      text("reason", t.reason);
    cgi::put(", ");
    plain("meaning", t.meaning);
    cgi::put("}");
  }
  cgi::put("\n    },\n    \"notes\": [");
  first = true;
  for (std::string_view note : c.notes) {
    if (!first) cgi::put(", ");
    first = false;
    cgi::put("\"");
    cgi::put(note);
    cgi::put("\"");
  }
  cgi::put("]\n  }");
}

static int page() {
  const in::Request r = in::inspect(environ, 0);

  cgi::put(
      "Cache-Control: no-cache\n"
      "Content-type: application/json\n\n"
      "{\n  ");
  meta(r.meta);
  cgi::put(",\n  ");
  headers(r.headers, r.headers_left_out);
  cgi::put(",\n  ");
  other(r.other, r.other_left_out);
  cgi::put(",\n  ");
  query(r);
  cgi::put(",\n  ");
  cookies(r.cookies, r.cookies_left_out);
  cgi::put(",\n  ");
  body(r);
  cgi::put(",\n  ");
  client(r.client);
  cgi::put(",\n  ");
  connection(r.connection);
  cgi::put(",\n  ");
  flag("session_ended", r.session_ended);
  cgi::put("\n}\n");
  return cgi::finish("request-data");
}

int main(int argc, char** argv) { return cgi::serve(argc, argv, page); }
