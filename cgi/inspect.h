// A request taken apart and checked, for the two pages that explain it:
// which variables are CGI's own meta-variables (RFC 3875, sec. 4.1) and
// whether each is well-formed, which stand for request headers and which
// the server added, the query and cookies split, the body read in full,
// and the addresses a proxy chain claims.
//
// Nothing here writes; a page renders a Request top to bottom. Views point
// into the environment, which must outlive the Request (a responder's
// environment is its request's, gone when the next one comes).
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
std::string_view name(State s);
std::string_view name(Requirement r);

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

  // The value as received, none when absent.
  std::optional<std::string_view> value() const {
    if (!variable) return std::nullopt;
    return variable->value;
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

// Bytes of the body that are kept to show; the rest is read and counted.
inline constexpr std::size_t kShown = 64 * 1024;

struct Body {
  enum class Kind { plain, form, multipart };
  std::uint64_t length = 0;  // bytes received
  // CONTENT_LENGTH when it is a number, its digits without leading zeros:
  // it may be past what a count holds.
  std::optional<std::string_view> content_length;
  std::optional<std::string_view> content_type;
  Kind kind = Kind::plain;
  std::string shown;  // the first kShown bytes
  bool truncated = false;
  bool text = true;  // shown is UTF-8 (a character cut at the end aside)
  std::vector<Part> parts;
  std::uint64_t parts_left_out = 0;
  std::vector<std::string> notes;  // what differs from what was announced
};

// A client address that a header claims.
struct Forward {
  std::string_view header;  // "Forwarded", "X-Forwarded-For", "X-Real-IP"
  std::string address;
};

struct Client {
  std::optional<std::string_view> address;  // REMOTE_ADDR
  std::optional<std::string_view> port;     // REMOTE_PORT
  std::vector<Forward> forwarded;           // in header order
};

struct Request {
  std::vector<Variable> variables;
  std::array<Meta, kMetaCount> meta;
  std::vector<Header> headers;
  std::vector<Other> other;
  std::string_view query;
  std::vector<Field> query_fields;
  std::optional<std::string_view> cookie_header;
  std::vector<Cookie> cookies;
  bool session_ended = false;
  Body body;
  Client client;
};

// Takes apart the request of environment env whose body arrives on fd:
// CONTENT_LENGTH bytes when it is a number, else up to the end of input
// unless terminal. Reads the whole body.
Request inspect(const char* const* env, int fd, bool terminal);

}  // namespace cgi::inspect
