#include "cgi/inspect.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "cgi/decode.h"
#include "cgi/request.h"
#include "cgi/session.h"
#include "cgi/utf8.h"

namespace cgi::inspect {

namespace {

using R = Requirement;

bool digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string count(std::uint64_t n) { return std::to_string(n); }

// What a meta-variable's rule finds: whether its value has its form (none
// where it has none to check), and why not, or what else to know.
struct Verdict {
  std::optional<bool> valid;
  std::string reason;
};

Verdict valid_if(bool ok, std::string why) {
  if (ok) return {true, {}};
  return {false, std::move(why)};
}

// The value of meta-variable k of r; empty when it is absent.
std::string_view value_of(const Request& r, Meta::Name k) {
  return r.meta[k].value().value_or("");
}

Verdict path_or_empty(std::string_view v, const Request&) {
  return valid_if(v.empty() || v[0] == '/',
                  "Neither empty nor a path that starts with \"/\".");
}

Verdict names_server(std::string_view v, const Request&) {
  if (v.empty()) return {false, "Empty, but it must name the server."};
  return {};
}

struct MetaInfo {
  Meta::Name id;
  std::string_view name;
  Requirement requirement;
  std::string_view meaning;
  // The verdict on a value that is set (maybe empty); without a rule, the
  // value has no form to check.
  Verdict (*set)(std::string_view v, const Request& r) = nullptr;
  // The verdict when the variable is absent; without a rule, invalid when
  // the server must set it and none otherwise.
  Verdict (*absent)(const Request& r) = nullptr;
};

// RFC 3875, sec. 4.1, in its order, each with its rules.
constexpr std::array<MetaInfo, kMetaCount> kMeta = {{
    {Meta::auth_type, "AUTH_TYPE", R::must_if_authenticated,
     "How the server authenticated the user, such as Basic.", nullptr,
     [](const Request& r) -> Verdict {
       if (value_of(r, Meta::remote_user).empty()) return {};
       return {false, "REMOTE_USER is set, so the request was authenticated "
                      "and this must say how."};
     }},
    {Meta::content_length, "CONTENT_LENGTH", R::must_with_body,
     "The length of the request body in bytes.",
     [](std::string_view v, const Request& r) -> Verdict {
       const std::uint64_t body = r.body.length;
       if (v.empty())
         return valid_if(body == 0,
                         "Empty, but a body of " + count(body) + " bytes came.");
       if (!digits(v)) return {false, "Not a number of bytes: decimal digits only."};
       if (content_length(v) != body) return {true, count(body) + " bytes arrived."};
       return {true, {}};
     },
     [](const Request& r) -> Verdict {
       if (r.body.length == 0) return {};
       return {false, "A body of " + count(r.body.length) + " bytes came without it."};
     }},
    {Meta::content_type, "CONTENT_TYPE", R::must_with_body,
     "The media type of the request body.",
     [](std::string_view v, const Request& r) {
       if (v.empty()) return valid_if(r.body.length == 0, "Empty, but a body came.");
       return valid_if(media_type(v).has_value(),
                       "Not a media type: type \"/\" subtype, then parameters.");
     },
     [](const Request& r) -> Verdict {
       if (r.body.length == 0) return {};
       return {std::nullopt, "A body came without a type: the server must pass "
                             "one when the client sent a Content-Type."};
     }},
    {Meta::gateway_interface, "GATEWAY_INTERFACE", R::must,
     "The version of CGI the server speaks.",
     [](std::string_view v, const Request&) {
       return valid_if(version(v, "CGI/"), "Not \"CGI/\" and a version such as 1.1.");
     }},
    {Meta::path_info, "PATH_INFO", R::may,
     "The part of the URL path after the program's name.", path_or_empty},
    {Meta::path_translated, "PATH_TRANSLATED", R::may,
     "PATH_INFO mapped to a file path on the server."},
    {Meta::query_string, "QUERY_STRING", R::must,
     "The URL's query, all after its question mark, still encoded.", nullptr,
     [](const Request&) -> Verdict {
       return {false, "The server must set it, empty when the URL has no query."};
     }},
    {Meta::remote_addr, "REMOTE_ADDR", R::must,
     "The network address of the client, or of the last proxy.",
     [](std::string_view v, const Request&) {
       return valid_if(ip_literal(v), "Not an IPv4 or IPv6 address.");
     }},
    {Meta::remote_host, "REMOTE_HOST", R::should,
     "The client's host name, or its address when the name is not known.",
     nullptr,
     [](const Request&) -> Verdict {
       return {std::nullopt, "The server should set it, to the client's host "
                             "name or else its address."};
     }},
    {Meta::remote_ident, "REMOTE_IDENT", R::may,
     "The user name an ident lookup (RFC 1413) gave for the connection."},
    {Meta::remote_user, "REMOTE_USER", R::must_if_authenticated,
     "The user name the client authenticated with.", nullptr,
     [](const Request& r) -> Verdict {
       if (value_of(r, Meta::auth_type).empty()) return {};
       return {false, "AUTH_TYPE is set, so this must name the user."};
     }},
    {Meta::request_method, "REQUEST_METHOD", R::must,
     "The HTTP method: GET, POST, PUT and so on.",
     [](std::string_view v, const Request&) {
       return valid_if(token(v), "Not an HTTP method: a token of letters, "
                                 "digits and !#$%&'*+-.^_`|~.");
     }},
    {Meta::script_name, "SCRIPT_NAME", R::must,
     "The URL path that names this program.", path_or_empty},
    {Meta::server_name, "SERVER_NAME", R::must,
     "The host name the request was sent to.", names_server},
    {Meta::server_port, "SERVER_PORT", R::must,
     "The server port the request came in on.",
     [](std::string_view v, const Request&) {
       return valid_if(digits(v), "Not a port number: decimal digits only.");
     }},
    {Meta::server_protocol, "SERVER_PROTOCOL", R::must,
     "The protocol and version of the request.",
     [](std::string_view v, const Request&) {
       return valid_if(version(v, "HTTP/") || v == "INCLUDED",
                       "Neither \"HTTP/\" and a version such as 1.1 nor INCLUDED.");
     }},
    {Meta::server_software, "SERVER_SOFTWARE", R::must,
     "The name and version of the server.", names_server},
}};
// Each row stands where its name puts it in Request::meta.
static_assert([] {
  for (std::size_t k = 0; k < kMeta.size(); ++k)
    if (kMeta[k].id != k) return false;
  return true;
}());

struct Meaning {
  std::string_view name;
  std::string_view meaning;
};

// What the servers commonly add of their own.
constexpr Meaning kOther[] = {
    {"REQUEST_URI", "The request's URL path and query as the client sent it."},
    {"SCRIPT_FILENAME", "The file of this program on the server."},
    {"DOCUMENT_ROOT", "The folder that the site's root URL maps to."},
    {"REQUEST_SCHEME", "http or https: how the client reached the server."},
    {"REDIRECT_STATUS",
     "The status of the request, set by servers that hand requests on."},
    {"SERVER_ADDR", "The server's own address that took the connection."},
    {"REMOTE_PORT", "The client's port of the connection."},
    {"HTTPS", "Set to on when the request came over TLS."},
    {"CONTEXT_PREFIX", "The URL prefix that mapped the request to a folder."},
    {"CONTEXT_DOCUMENT_ROOT", "The folder that CONTEXT_PREFIX maps to."},
    {"SERVER_ADMIN", "The server administrator's address from its config."},
    {"SERVER_SIGNATURE", "The server's signature line, as its error pages end."},
    {"DOCUMENT_URI", "The URL path, without the query."},
    {"FCGI_ROLE", "The FastCGI role; a FastCGI bridge ran this program."},
    {"PATH", "The program search path of the server's own environment."},
};

constexpr std::string_view kRepeated =
    "Another entry with a meta-variable's name; a program reads the first.";
constexpr std::string_view kBare =
    "An entry without an equals sign, which no program reads as a "
    "variable.";

// The texts above go out as they are, in HTML and in JSON strings alike.
constexpr bool plain(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      return false;
  return true;
}
static_assert([] {
  for (const MetaInfo& m : kMeta)
    if (!plain(m.meaning)) return false;
  for (const Meaning& m : kOther)
    if (!plain(m.meaning)) return false;
  return plain(kRepeated) && plain(kBare);
}());

// Decimal digits without their leading zeros, but for the last.
std::string_view without_zeros(std::string_view digits) {
  return digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
}

// The largest count of bytes, 2^64 - 1.
constexpr std::string_view kMostBytes = "18446744073709551615";

// Whether digits without leading zeros are past it.
bool countless(std::string_view digits) {
  return digits.size() > kMostBytes.size() ||
         (digits.size() == kMostBytes.size() && digits > kMostBytes);
}

// The verdict on meta-variable m of request r, by its rules.
void check(Meta& m, const MetaInfo& info, const Request& r) {
  Verdict v;
  if (std::optional<std::string_view> value = m.value())
    v = info.set ? info.set(*value, r) : Verdict{};
  else if (info.absent)
    v = info.absent(r);
  else if (info.requirement == R::must)
    v = {false, "The server must set it."};
  m.valid = v.valid;
  m.reason = std::move(v.reason);
}

void read_body(Body& b, int fd, std::uint64_t limit) {
  std::optional<Multipart> multipart;
  if (b.content_type) {
    std::optional<MediaType> t = media_type(*b.content_type);
    if (t && t->is("application", "x-www-form-urlencoded")) {
      b.kind = Body::Kind::form;
    } else if (t && t->is("multipart", "form-data")) {
      std::optional<std::string> boundary = parameter(t->parameters, "boundary");
      if (boundary && !boundary->empty())
        multipart.emplace(*boundary);
      else
        b.notes.push_back(
            "A multipart/form-data body without a boundary parameter: shown "
            "as a plain body.");
    }
  }
  static char buf[1 << 16];
  std::uint64_t left = limit;
  while (std::size_t got = cgi::read_body(fd, left, buf, sizeof buf)) {
    std::string_view piece(buf, got);
    b.length += got;
    if (b.shown.size() < kShown)
      b.shown.append(piece.substr(0, kShown - b.shown.size()));
    if (multipart) multipart->feed(piece);
  }
  b.truncated = b.length > b.shown.size();
  if (multipart) {
    multipart->end();
    if (!multipart->found) {
      b.notes.push_back("The boundary of CONTENT_TYPE does not occur in the "
                        "body: shown as a plain body.");
    } else {
      b.kind = Body::Kind::multipart;
      b.parts = std::move(multipart->parts);
      b.parts_left_out = multipart->parts_left_out;
      if (!multipart->problem.empty()) b.notes.emplace_back(multipart->problem);
    }
  }
  if (b.kind == Body::Kind::form && b.truncated)
    b.notes.push_back("Only the fields in the first " + count(kShown) +
                      " bytes are shown.");
  if (b.content_length) {
    const bool past = countless(*b.content_length);
    if (past || content_length(*b.content_length) != b.length) {
      std::string note = "CONTENT_LENGTH announced ";
      note += *b.content_length;
      note += past ? " bytes, past what can be counted (" +
                         std::string(kMostBytes) + " at most);"
                   : " bytes, but";
      b.notes.push_back(note + " the body ended after " + count(b.length) + ".");
    }
  }
  if (!b.content_length && b.length > 0)
    b.notes.push_back("No length came with the body: it was read to the end "
                      "of the input.");
  b.text = as_text(b.shown, b.truncated);
  for (Part& p : b.parts) p.text = as_text(p.start, p.size > p.start.size());
}

std::vector<Forward> forwarded(const Request& r) {
  std::vector<Forward> out;
  for (const Header& h : r.headers) {
    std::string_view v = h.variable->value;
    if (h.variable->name == "HTTP_FORWARDED") {
      // Elements are separated by commas outside quoted strings.
      std::size_t start = 0;
      bool in_quote = false;
      for (std::size_t i = 0; i <= v.size(); ++i) {
        if (i < v.size()) {
          if (v[i] == '\\' && in_quote) {
            ++i;
            continue;
          }
          if (v[i] == '"') in_quote = !in_quote;
          if (in_quote || v[i] != ',') continue;
        }
        std::string element = ";";
        element += trim(v.substr(start, i - start));
        if (std::optional<std::string> f = parameter(element, "for"))
          out.push_back({"Forwarded", std::move(*f)});
        start = i + 1;
      }
    } else if (h.variable->name == "HTTP_X_FORWARDED_FOR") {
      for (std::size_t start = 0; start <= v.size();) {
        std::size_t comma = std::min(v.find(',', start), v.size());
        std::string_view a = trim(v.substr(start, comma - start));
        if (!a.empty()) out.push_back({"X-Forwarded-For", std::string(a)});
        start = comma + 1;
      }
    } else if (h.variable->name == "HTTP_X_REAL_IP") {
      if (!trim(v).empty()) out.push_back({"X-Real-IP", std::string(trim(v))});
    }
  }
  return out;
}

}  // namespace

std::vector<Variable> variables(const char* const* env) {
  std::vector<Variable> out;
  std::size_t n = 0;
  while (env && env[n]) ++n;
  out.reserve(n);
  for (; env && *env; ++env) {
    std::string_view e = *env;
    std::size_t eq = e.find('=');
    if (eq == std::string_view::npos)
      out.push_back({e, e.substr(e.size()), true});
    else
      out.push_back({e.substr(0, eq), e.substr(eq + 1)});
  }
  return out;
}

std::string_view name(State s) {
  switch (s) {
    case State::present: return "present";
    case State::empty: return "empty";
    case State::absent: return "absent";
  }
  return {};
}

std::string_view name(Requirement r) {
  switch (r) {
    case R::must: return "must";
    case R::must_with_body: return "must-with-body";
    case R::must_if_authenticated: return "must-if-authenticated";
    case R::should: return "should";
    case R::may: return "may";
  }
  return {};
}

std::vector<Field> fields(std::string_view q) {
  std::vector<Field> out;
  if (q.empty()) return out;
  out.reserve(static_cast<std::size_t>(std::count(q.begin(), q.end(), '&')) + 1);
  for (std::size_t start = 0;;) {
    std::size_t amp = std::min(q.find('&', start), q.size());
    std::string_view raw = q.substr(start, amp - start);
    std::size_t eq = raw.find('=');
    Field f{raw, raw.substr(0, eq), std::nullopt, bad_escape(raw)};
    if (eq != std::string_view::npos) f.value = raw.substr(eq + 1);
    out.push_back(f);
    if (amp == q.size()) return out;
    start = amp + 1;
  }
}

std::vector<Cookie> cookies(std::string_view header) {
  std::vector<Cookie> out;
  for (std::size_t start = 0; start <= header.size();) {
    std::size_t semi = std::min(header.find(';', start), header.size());
    std::string_view pair = trim(header.substr(start, semi - start));
    start = semi + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      out.push_back({std::nullopt, pair});
    else
      out.push_back({trim(pair.substr(0, eq)), trim(pair.substr(eq + 1))});
  }
  return out;
}

bool as_text(std::string& s, bool cut) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8 u = utf8_at(std::string_view(s).substr(i));
    if (!u.valid) {
      // A run up to the end that is short of a whole character was cut.
      const auto lead = static_cast<unsigned char>(s[i]);
      if (!cut || i + u.size != s.size() || lead < 0xc2 || lead > 0xf4)
        return false;
      s.resize(i);
      return true;
    }
    i += u.size;
  }
  return true;
}

bool ip_literal(std::string_view s) {
  char text[64];
  if (s.empty() || s.size() >= sizeof text) return false;
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  unsigned char addr[16];
  return inet_pton(AF_INET, text, addr) == 1 ||
         inet_pton(AF_INET6, text, addr) == 1;
}

bool version(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  std::size_t dot = s.find('.');
  return dot != std::string_view::npos && digits(s.substr(0, dot)) &&
         digits(s.substr(dot + 1));
}

Request inspect(const char* const* env, int fd, bool terminal) {
  Request r;
  r.variables = variables(env);
  r.headers.reserve(r.variables.size());
  r.other.reserve(r.variables.size());
  for (std::size_t k = 0; k < kMetaCount; ++k)
    r.meta[k] = {kMeta[k].name, kMeta[k].meaning, kMeta[k].requirement,
                 nullptr, State::absent, std::nullopt, {}};
  for (const Variable& v : r.variables) {
    if (v.bare) {
      r.other.push_back({&v, kBare});
      continue;
    }
    // No meta-variable's name starts so; most of a request's variables do.
    if (v.name.starts_with("HTTP_")) {
      std::string header;
      header.reserve(v.name.size() - 5);
      bool word = true;
      for (char c : v.name.substr(5)) {
        if (c == '_') {
          header += '-';
          word = true;
          continue;
        }
        if (word && c >= 'a' && c <= 'z') c = char(c - 32);
        if (!word && c >= 'A' && c <= 'Z') c = char(c + 32);
        header += c;
        word = false;
      }
      r.headers.push_back({std::move(header), &v, v.name == "HTTP_PROXY"});
      if (v.name == "HTTP_COOKIE" && !r.cookie_header) r.cookie_header = v.value;
      continue;
    }
    auto meta = std::find_if(r.meta.begin(), r.meta.end(),
                             [&](const Meta& m) { return m.name == v.name; });
    if (meta == r.meta.end()) {
      std::string_view meaning;
      for (const Meaning& m : kOther)
        if (m.name == v.name) meaning = m.meaning;
      r.other.push_back({&v, meaning});
      if (v.name == "REMOTE_PORT" && !r.client.port) r.client.port = v.value;
    } else if (!meta->variable) {
      meta->variable = &v;
      meta->state = v.value.empty() ? State::empty : State::present;
    } else {
      r.other.push_back({&v, kRepeated});
    }
  }
  r.query = value_of(r, Meta::query_string);
  r.query_fields = fields(r.query);
  if (r.cookie_header) {
    r.cookies = cookies(*r.cookie_header);
    r.session_ended = session_ended(*r.cookie_header);
  }
  const std::optional<std::string_view> length =
      r.meta[Meta::content_length].value();
  if (length && digits(*length)) r.body.content_length = without_zeros(*length);
  r.body.content_type = r.meta[Meta::content_type].value();
  read_body(r.body, fd, body_limit(length.value_or(""), terminal));
  for (std::size_t k = 0; k < kMetaCount; ++k) check(r.meta[k], kMeta[k], r);
  r.client.address = r.meta[Meta::remote_addr].value();
  r.client.forwarded = forwarded(r);
  return r;
}

}  // namespace cgi::inspect
