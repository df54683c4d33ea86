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

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/decode.h"
#include "cgi/inspect.h"
#include "cgi/response.h"
#include "cgi/serve.h"

namespace in = cgi::inspect;

// A member's name is a template argument everywhere: joined with the
// constant text around it (cgi::put<>()), it goes out as one piece of
// known size, copied with a few moves instead of a call. Each helper below
// writes the name so and leaves the rest to a function that is not a
// template.
using cgi::Literal;

template <Literal Key>
constexpr std::string_view name() {
  return std::string_view(Key.s, Key.size);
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


// What comes before, "key": "value", and "key_base64" beside it when value
// is not UTF-8.
template <Literal Key, Literal Before = "">
[[gnu::always_inline]] inline void member(std::string_view value) {
  cgi::put<Before, "\"", Key, "\": \"">();
  value_of(name<Key>(), value);
}

// "key": "text", for text of this program's own.
template <Literal Key, Literal Before = "">
[[gnu::always_inline]] inline void text(std::string_view value) {
  cgi::put<Before, "\"", Key, "\": \"">();
  own_text(value);
}

// "key": "text", for a meaning, which needs no escaping.
template <Literal Key, Literal Before = "">
[[gnu::always_inline]] inline void plain(std::string_view value) {
  cgi::put<Before, "\"", Key, "\": \"">();
  meaning(value);
}

// The same, or "key": null.
template <Literal Key, Literal Before = "">
[[gnu::always_inline]] inline void maybe(
    std::optional<std::string_view> value) {
  if (value) return member<Key, Before>(*value);
  cgi::put<Before, "\"", Key, "\": null">();
}

template <Literal Key, Literal Before = "">
[[gnu::always_inline]] inline void maybe(
    const std::optional<std::string>& value) {
  if (value) return member<Key, Before>(*value);
  cgi::put<Before, "\"", Key, "\": null">();
}

template <Literal Key, Literal Before = "">
[[gnu::always_inline]] inline void number(std::uint64_t n) {
  cgi::put<Before, "\"", Key, "\": ">();
  cgi::put_decimal(n);
}

// ", key_left_out: n" after what was cut short or left out, when it was.
template <Literal Key, Literal Before = ", ">
[[gnu::always_inline]] inline void left_out(std::uint64_t n) {
  if (n == 0) return;
  cgi::put<Before, "\"", Key, "_left_out\": ">();
  cgi::put_decimal(n);
}

// A value cut short by its last cut bytes, which the count after it says.
template <Literal Key, Literal Before = "">
[[gnu::always_inline]] inline void maybe(std::optional<std::string_view> value,
                                         std::uint64_t cut) {
  maybe<Key, Before>(value);
  left_out<Key>(cut);
}

template <Literal Key, Literal Before = "">
[[gnu::always_inline]] inline void flag(std::optional<bool> b) {
  if (!b)
    cgi::put<Before, "\"", Key, "\": null">();
  else if (*b)
    cgi::put<Before, "\"", Key, "\": true">();
  else
    cgi::put<Before, "\"", Key, "\": false">();
}

// A list at depth 1 or 2 (levels of two spaces): "[]" when it is empty,
// otherwise each item, written by item(x), on a line of its own one level
// deeper.
template <int Depth, class List, class Item>
static void list(const List& items, Item&& item) {
  static_assert(Depth == 1 || Depth == 2);
  bool first = true;
  for (const auto& x : items) {
    if constexpr (Depth == 1) {
      if (first)
        cgi::put<"[\n    ">();
      else
        cgi::put<",\n    ">();
    } else {
      if (first)
        cgi::put<"[\n      ">();
      else
        cgi::put<",\n      ">();
    }
    first = false;
    item(x);
  }
  if (first)
    cgi::put<"[]">();
  else if constexpr (Depth == 1)
    cgi::put<"\n  ]">();
  else
    cgi::put<"\n    ]">();
}

// Fields of a query or a form body: raw, then name and value decoded.
static void fields(const std::vector<in::Field>& fs) {
  list<2>(fs, [](const in::Field& f) {
    member<"raw", "{">(f.raw);
    member<"name", ", ">(cgi::form_decode(f.name));
    maybe<"value", ", ">(f.value ? std::optional(cgi::form_decode(*f.value))
                                 : std::nullopt);
    flag<"malformed", ", ">(f.malformed);
    cgi::put<"}">();
  });
}

// Shown bytes as "text" when they are UTF-8, otherwise as "base64".
static void content(std::string_view bytes, bool text) {
  if (text) return member<"text">(bytes);
  cgi::put<"\"base64\": \"">();
  cgi::put_base64(bytes);
  cgi::put<"\"">();
}

// The meta-variables, each with its value, state, requirement, verdict
// and meaning.
static void meta(const std::array<in::Meta, in::kMetaCount>& all) {
  cgi::put<"\"meta\": {">();
  bool first = true;
  for (const in::Meta& m : all) {
    if (first)
      cgi::put<"\n    \"">();
    else
      cgi::put<",\n    \"">();
    first = false;
    cgi::put(m.name);
    maybe<"value", "\": {">(m.shown(), m.cut);
    // The state and the requirement as constant text with the names
    // around them: one piece of known size each.
    switch (m.state) {
      case in::State::present:
        cgi::put<", \"state\": \"present\", \"requirement\": \"">();
        break;
      case in::State::empty:
        cgi::put<", \"state\": \"empty\", \"requirement\": \"">();
        break;
      case in::State::absent:
        cgi::put<", \"state\": \"absent\", \"requirement\": \"">();
        break;
    }
    switch (m.requirement) {
      case in::Requirement::must: cgi::put<"must\", ">(); break;
      case in::Requirement::must_with_body: cgi::put<"must-with-body\", ">(); break;
      case in::Requirement::must_if_authenticated:
        cgi::put<"must-if-authenticated\", ">();
        break;
      case in::Requirement::should: cgi::put<"should\", ">(); break;
      case in::Requirement::may: cgi::put<"may\", ">(); break;
    }
    flag<"valid">(m.valid);
    if (m.reason.empty())
      cgi::put<", \"reason\": null">();
    else
      text<"reason", ", ">(m.reason);
    plain<"meaning", ", ">(m.meaning);
    cgi::put<"}">();
  }
  cgi::put<"\n  }">();
}

// The request headers, by the HTTP_ variables they came in.
static void headers(const std::vector<in::Header>& all, std::uint64_t more) {
  cgi::put<"\"headers\": ">();
  list<1>(all, [](const in::Header& h) {
    member<"name", "{">(h.name);
    member<"variable", ", ">(h.variable->name);
    member<"value", ", ">(h.variable->value);
    if (h.proxy)
      cgi::put<", \"warning\": \"Any client can send a Proxy header; a program "
          "that reads HTTP_PROXY as its proxy setting sends its own "
          "requests where the client says (httpoxy).\"">();
    cgi::put<"}">();
  });
  left_out<"headers", ",\n  ">(more);
}

// The server's own variables, with what the known ones mean.
static void other(const std::vector<in::Other>& all, std::uint64_t more) {
  cgi::put<"\"other\": ">();
  list<1>(all, [](const in::Other& o) {
    member<"variable", "{">(o.variable->name);
    member<"value", ", ">(o.variable->value);
    if (o.meaning.empty())
      cgi::put<", \"meaning\": null">();
    else
      plain<"meaning", ", ">(o.meaning);
    cgi::put<"}">();
  });
  left_out<"other", ",\n  ">(more);
}

// The query as received and its fields.
static void query(const in::Request& r) {
  maybe<"raw", "\"query\": {\n    ">(in::shown(r.query, r.query_cut),
                                      r.query_cut);
  cgi::put<",\n    \"fields\": ">();
  fields(r.query_fields);
  left_out<"fields", ",\n    ">(r.query_fields_left_out);
  cgi::put<"\n  }">();
}

// The cookies of the Cookie header, decoded where they decode.
static void cookies(const std::vector<in::Cookie>& all, std::uint64_t more) {
  cgi::put<"\"cookies\": ">();
  list<1>(all, [](const in::Cookie& c) {
    maybe<"name", "{">(c.name);
    member<"value", ", ">(c.value);
    maybe<"decoded", ", ">(cgi::bad_escape(c.value)
                               ? std::nullopt
                               : std::optional(cgi::percent_decode(c.value)));
    cgi::put<"}">();
  });
  left_out<"cookies", ",\n  ">(more);
}

// The body: its length, what was announced, its bytes, its fields or
// parts, and what differs.
static void body(const in::Request& r) {
  const in::Body& b = r.body;
  const in::Meta& type = r.meta[in::Meta::content_type];
  number<"length", "\"body\": {\n    ">(b.length);
  // A JSON number has no bound: the digits go as they came (up to
  // in::kDigits of them).
  cgi::put<",\n    \"content_length\": ">();
  if (b.content_length)
    cgi::put(*b.content_length);
  else
    cgi::put<"null">();
  maybe<"content_type", ",\n    ">(type.shown(), type.cut);
  flag<"truncated", ",\n    ">(b.truncated);
  cgi::put<",\n    ">();
  content(b.shown, b.text);
  cgi::put<",\n    \"form\": ">();
  if (b.kind == in::Body::Kind::form)
    fields(b.form);
  else
    cgi::put<"null">();
  left_out<"form", ",\n    ">(b.form_left_out);
  cgi::put<",\n    \"parts\": ">();
  if (b.kind == in::Body::Kind::multipart) {
    list<2>(b.parts, [](const cgi::Part& p) {
      maybe<"name", "{">(p.name);
      maybe<"filename", ", ">(p.filename);
      maybe<"content_type", ", ">(p.content_type);
      number<"size", ", ">(p.size);
      flag<"truncated", ", ">(p.size > p.start.size());
      cgi::put<", ">();
      content(p.start, p.text);
      if (!p.note.empty()) plain<"note", ", ">(p.note);
      cgi::put<"}">();
    });
  } else {
    cgi::put<"null">();
  }
  number<"parts_left_out", ",\n    ">(b.parts_left_out);
  cgi::put<",\n    \"notes\": [">();
  bool first = true;
  for (const std::string& note : b.notes) {
    if (first)
      cgi::put<"\"">();
    else
      cgi::put<", \"">();
    first = false;
    cgi::put_json_text(note);
    cgi::put<"\"">();
  }
  cgi::put<"]\n  }">();
}

// The client address and the addresses that headers claim.
static void client(const in::Client& c) {
  maybe<"address", "\"client\": {\n    ">(c.address, c.address_cut);
  maybe<"port", ",\n    ">(c.port, c.port_cut);
  cgi::put<",\n    \"forwarded\": ">();
  list<2>(c.forwarded, [](const in::Forward& f) {
    plain<"header", "{">(f.header);
    member<"address", ", ">(f.address);
    cgi::put<"}">();
  });
  left_out<"forwarded", ",\n    ">(c.forwarded_left_out);
  cgi::put<"\n  }">();
}

// What the server says of the connection: the scheme, whether a client
// certificate came, each variable with its verdict, and where they disagree.
static void connection(const in::Connection& c) {
  plain<"scheme", "\"connection\": {\n    ">(c.scheme);
  if (c.scheme_from.empty())
    cgi::put<",\n    \"scheme_from\": null">();
  else
    plain<"scheme_from", ",\n    ">(c.scheme_from);
  if (c.certificate.empty())
    cgi::put<",\n    \"client_certificate\": null">();
  else
    plain<"client_certificate", ",\n    ">(c.certificate);
  cgi::put<",\n    \"variables\": {">();
  bool first = true;
  for (const in::Told& t : c.told) {
    if (first)
      cgi::put<"\n      \"">();
    else
      cgi::put<",\n      \"">();
    first = false;
    cgi::put(t.name);
    // Most are absent: their row in one piece spares a dozen writes.
    if (!t.variable) {
      cgi::put<"\": {\"value\": null, \"state\": \"absent\", \"valid\": null, "
          "\"reason\": null, \"meaning\": \"">();
      cgi::put(t.meaning);
      cgi::put<"\"}">();
      continue;
    }
    maybe<"value", "\": {">(t.shown(), t.cut);
    switch (t.state) {
      case in::State::present: cgi::put<", \"state\": \"present\", ">(); break;
      case in::State::empty: cgi::put<", \"state\": \"empty\", ">(); break;
      case in::State::absent: cgi::put<", \"state\": \"absent\", ">(); break;
    }
    flag<"valid">(t.valid);
    if (t.reason.empty())
      cgi::put<", \"reason\": null">();
    else
      text<"reason", ", ">(t.reason);
    plain<"meaning", ", ">(t.meaning);
    cgi::put<"}">();
  }
  cgi::put<"\n    },\n    \"notes\": [">();
  first = true;
  for (std::string_view note : c.notes) {
    if (first)
      cgi::put<"\"">();
    else
      cgi::put<", \"">();
    first = false;
    cgi::put(note);
    cgi::put<"\"">();
  }
  cgi::put<"]\n  }">();
}

static int page() {
  const in::Request r = in::inspect(environ, 0);

  cgi::put<"Cache-Control: no-cache\n"
      "Content-type: application/json\n\n"
      "{\n  ">();
  meta(r.meta);
  cgi::put<",\n  ">();
  headers(r.headers, r.headers_left_out);
  cgi::put<",\n  ">();
  other(r.other, r.other_left_out);
  cgi::put<",\n  ">();
  query(r);
  cgi::put<",\n  ">();
  cookies(r.cookies, r.cookies_left_out);
  cgi::put<",\n  ">();
  body(r);
  cgi::put<",\n  ">();
  client(r.client);
  cgi::put<",\n  ">();
  connection(r.connection);
  flag<"session_ended", ",\n  ">(r.session_ended);
  cgi::put<"\n}\n">();
  return cgi::finish("request-data");
}

int main(int argc, char** argv) { return cgi::serve(argc, argv, page); }
