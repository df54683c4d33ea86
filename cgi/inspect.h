// A request taken apart and checked, for the two pages that explain it:
// which variables are CGI's own meta-variables (RFC 3875, sec. 4.1) and
// whether each is well-formed, which stand for request headers and which
// the server added, the query and cookies split, the body read in full,
// the addresses a proxy chain claims, and what the server says of the
// connection: its scheme and TLS.
//
// Nothing here writes; a page renders a Request top to bottom. Views point
// into the environment, which must outlive the Request (a responder's
// environment is its request's, gone when the next one comes).
//
// Whatever the request, an answer stays under kAnswer bytes: each list
// keeps at most its number of rows (kHeaderRows and the like), and each
// section of the request's text (its meta-variables, headers, other
// variables, query, cookies, body, client and connection) shows what fits
// in that section's share of kAnswer, counting what either page could
// write for each byte: a control byte costs HTML's symbol, a quote its
// entity. The rows past a limit are left out and counted, and a
// single value too large is cut short, with the count of the bytes cut.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/multipart.h"

namespace cgi::inspect {

// One entry of the environment, split at its first "=". An entry without
// one is all name; no program can read it by that name.
struct Variable {
  std::string_view name;
  std::string_view value;
  bool bare = false;  // no "=" in the entry
};

// The entries of env (such as environ), in the order they stand.
std::vector<Variable> variables(const char* const* env);

enum class State { present, empty, absent };

enum class Requirement { must, must_with_body, must_if_authenticated, should, may };

// "present", "empty", "absent"; "must", "must-with-body",
// "must-if-authenticated", "should", "may".
inline std::string_view name(State s) {
  switch (s) {
    case State::present: return "present";
    case State::empty: return "empty";
    case State::absent: return "absent";
  }
  return {};
}
inline std::string_view name(Requirement r) {
  switch (r) {
    case Requirement::must: return "must";
    case Requirement::must_with_body: return "must-with-body";
    case Requirement::must_if_authenticated: return "must-if-authenticated";
    case Requirement::should: return "should";
    case Requirement::may: return "may";
  }
  return {};
}

struct Meta {
  // The meta-variables in the RFC's order, each by its place in
  // Request::meta:   r.meta[Meta::query_string].name == "QUERY_STRING"
  enum Name : std::size_t {
    auth_type, content_length, content_type, gateway_interface, path_info,
    path_translated, query_string, remote_addr, remote_host, remote_ident,
    remote_user, request_method, script_name, server_name, server_port,
    server_protocol, server_software
  };

  std::string_view name;
  std::string_view meaning;  // one line, plain text: no escaping needed
  Requirement requirement;
  const Variable* variable;  // nullptr when absent
  State state;
  std::optional<bool> valid;  // none where the value has no form to check
  std::string reason;         // why it is invalid, or what else to know
  std::uint64_t cut = 0;      // bytes at the end of the value not shown

  // The value as received, none when absent.
  std::optional<std::string_view> value() const {
    if (!variable) return std::nullopt;
    return variable->value;
  }
  // What the pages show of it: all but the bytes cut.
  std::optional<std::string_view> shown() const {
    if (!variable) return std::nullopt;
    return variable->value.substr(0, variable->value.size() - cut);
  }
};

inline constexpr std::size_t kMetaCount = Meta::server_software + 1;

// A request header, as the HTTP_ variable it arrived in.
struct Header {
  std::string name;  // HTTP_X_FORWARDED_FOR gives X-Forwarded-For
  const Variable* variable;
  bool proxy;  // HTTP_PROXY, which programs may read as a proxy setting
};

// A variable that is neither a meta-variable nor a header: the server's own.
struct Other {
  const Variable* variable;
  std::string_view meaning;  // empty when there is none to tell; plain text
};

// A field of a query or urlencoded body, split at "&" only and then at its
// first "=". Name and value are as received; pages decode them on output.
struct Field {
  std::string_view raw;
  std::string_view name;
  std::optional<std::string_view> value;  // none without "="
  bool malformed;                         // holds a "%" that decodes to nothing
};

// The fields of q in order; an empty q has none.
//   fields("a=1&&b") gives "a=1", "" and "b" (the last with no value).
std::vector<Field> fields(std::string_view q);

// A cookie-pair of a Cookie header (RFC 6265, sec. 5.4).
struct Cookie {
  std::optional<std::string_view> name;  // none for a cookie without "="
  std::string_view value;
};

// The pairs of a Cookie header, split at ";" with the spaces around each
// pair dropped; empty pairs are skipped.
//   cookies("a=1; destroyed") gives {"a", "1"} and {none, "destroyed"}.
std::vector<Cookie> cookies(std::string_view header);

// Forms the meta-variables must have (and token(), multipart.h).
bool ip_literal(std::string_view s);     // an IPv4 or IPv6 address
bool version(std::string_view s, std::string_view prefix);  // PREFIX1.1

// Whether s is UTF-8 text. When cut, s is the start of something longer,
// and a character the cut split at its end is dropped from s.
//   as_text(s = "a\xc3", true) is true and leaves "a"; as_text with false,
//   or "a\xff", is false.
bool as_text(std::string& s, bool cut);

// The most bytes an answer of either page takes, headers included.
inline constexpr std::size_t kAnswer = 1 << 20;

// The rows of each list shown at most, more than a browser sends: Apache
// takes 100 headers, a browser keeps 180 cookies for a site. Past them the
// rows are counted, as a multipart body's parts past kPartsKept are.
inline constexpr std::size_t kHeaderRows = 200;
inline constexpr std::size_t kOtherRows = 200;
inline constexpr std::size_t kQueryRows = 500;
inline constexpr std::size_t kCookieRows = 200;
inline constexpr std::size_t kFormRows = kPartsKept;
inline constexpr std::size_t kForwardRows = 100;

// Bytes of the body that are kept to show; the rest is read and counted.
inline constexpr std::size_t kShown = 64 * 1024;

// Digits of a CONTENT_LENGTH that the body's length is shown beside; past
// them, no count can matter.
inline constexpr std::size_t kDigits = 64;

// s without its last cut bytes: what the pages show of a value cut short.
inline std::string_view shown(std::string_view s, std::uint64_t cut) {
  return s.substr(0, s.size() - cut);
}

struct Body {
  enum class Kind { plain, form, multipart };
  std::uint64_t length = 0;  // bytes received
  // CONTENT_LENGTH when it is a number, its digits without leading zeros:
  // it may be past what a count holds. None past kDigits digits.
  std::optional<std::string_view> content_length;
  std::optional<std::string_view> content_type;
  Kind kind = Kind::plain;
  // The first kShown bytes, or fewer where the whole would not fit.
  std::string shown;
  bool truncated = false;
  bool text = true;  // shown is UTF-8 (a character cut at the end aside)
  std::vector<Field> form;  // the fields of shown, for a form body
  std::uint64_t form_left_out = 0;
  std::vector<Part> parts;
  std::uint64_t parts_left_out = 0;  // parts read and not shown
  std::vector<std::string> notes;  // what differs from what was announced
};

// A client address that a header claims.
struct Forward {
  std::string_view header;  // "Forwarded", "X-Forwarded-For", "X-Real-IP"
  std::string address;
};

// Its address and port as the pages show them: without their cut bytes.
struct Client {
  std::optional<std::string_view> address;  // REMOTE_ADDR, as meta shows it
  std::uint64_t address_cut = 0;
  std::optional<std::string_view> port;     // REMOTE_PORT
  std::uint64_t port_cut = 0;
  std::vector<Forward> forwarded;           // in header order
  std::uint64_t forwarded_left_out = 0;
};

// A variable that servers pass about the connection: none of them is CGI's
// own, and each is checked as a meta-variable is. The names are Apache's
// mod_ssl's, which lighttpd's mod_openssl shares and an nginx config can
// pass ($ssl_protocol as SSL_PROTOCOL).
struct Told {
  std::string_view name;
  std::string_view meaning;  // one line, plain text
  const Variable* variable = nullptr;  // the first of the name; none: absent
  State state = State::absent;
  std::optional<bool> valid;  // none when absent or of a form not known
  std::string_view reason;    // plain text, as the meaning
  std::uint64_t cut = 0;      // bytes at the end of the value not shown

  std::optional<std::string_view> shown() const {
    if (!variable) return std::nullopt;
    return variable->value.substr(0, variable->value.size() - cut);
  }
};

// How the client reached the server, as the server tells it.
struct Connection {
  // The variables, each by its place in Connection::told.
  enum Name : std::size_t {
    https, request_scheme, ssl_protocol, ssl_cipher, ssl_tls_sni,
    ssl_client_verify, ssl_client_cert, count
  };
  std::array<Told, count> told;
  // "https" when HTTPS is on, else REQUEST_SCHEME's when it is http or
  // https, else "http"; scheme_from names the variable that told it, and
  // is empty when none did.
  std::string_view scheme = "http";
  std::string_view scheme_from;
  // Whether a client certificate came, by SSL_CLIENT_VERIFY: "none",
  // "verified", "unverified" (GENEROUS) or "failed"; else by
  // SSL_CLIENT_CERT: "none" when empty, "came" when not; empty when the
  // server says nothing of it.
  std::string_view certificate;
  std::vector<std::string_view> notes;  // where the variables disagree
};

// Each list below holds the rows shown, and beside it the count of those
// left out; a value with a cut is shown without its last cut bytes.
struct Request {
  std::vector<Variable> variables;
  std::array<Meta, kMetaCount> meta;
  std::vector<Header> headers;
  std::uint64_t headers_left_out = 0;
  std::vector<Other> other;
  std::uint64_t other_left_out = 0;
  std::string_view query;
  std::uint64_t query_cut = 0;
  std::vector<Field> query_fields;
  std::uint64_t query_fields_left_out = 0;
  std::optional<std::string_view> cookie_header;
  std::uint64_t cookie_header_cut = 0;
  std::vector<Cookie> cookies;
  std::uint64_t cookies_left_out = 0;
  bool session_ended = false;
  Body body;
  Client client;
  Connection connection;
};

// Takes apart the request of environment env whose body arrives on fd:
// CONTENT_LENGTH bytes when it is a number, else up to the end of input
// unless fd is a terminal (asked only then). Reads the whole body.
Request inspect(const char* const* env, int fd);

}  // namespace cgi::inspect
