#include "cgi/inspect.h"

#include <arpa/inet.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "cgi/decode.h"
#include "cgi/io.h"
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

// The reason is made only when it is given: most values are valid.
Verdict valid_if(bool ok, std::string_view why) {
  if (ok) return {true, {}};
  return {false, std::string(why)};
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

// SERVER_PROTOCOL (RFC 3875, sec. 4.1.16): "HTTP/" 1*digit "." 1*digit,
// "INCLUDED", or another protocol's token, with "/" 1*digit "." 1*digit
// or without. HTTP/2 and HTTP/3 have no minor version (RFC 9113, 9114).
Verdict protocol(std::string_view v, const Request&) {
  if (version(v, "HTTP/")) {
    if (v == "HTTP/2.0" || v == "HTTP/3.0")
      return {true, "HTTP/2 and HTTP/3 have no minor version; servers add "
                    ".0 to fit this form."};
    return {true, {}};
  }
  if (v == "INCLUDED") return {true, {}};
  if (v.starts_with("HTTP/") && digits(v.substr(5)))
    return {false, "A version without its minor number: the form is HTTP/ "
                   "digits . digits, as servers pass HTTP/2.0 and HTTP/3.0."};
  const std::size_t slash = v.find('/');
  if (token(v.substr(0, slash)) &&
      (slash == std::string_view::npos || version(v.substr(slash), "/")))
    return {true, "Not HTTP/ and a version: the name, and version, of "
                  "another protocol, which the form allows."};
  return {false, "Neither \"HTTP/\" and a version such as 1.1, INCLUDED, "
                 "nor a protocol's name and version."};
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
       // A form or multipart body had its type parsed as the body was read.
       return valid_if(r.body.kind != Body::Kind::plain || media_type(v).has_value(),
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
     "The protocol and version of the request.", protocol},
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
    {"REDIRECT_STATUS",
     "The status of the request, set by servers that hand requests on."},
    {"SERVER_ADDR", "The server's own address that took the connection."},
    {"REMOTE_PORT", "The client's port of the connection."},
    {"CONTEXT_PREFIX", "The URL prefix that mapped the request to a folder."},
    {"CONTEXT_DOCUMENT_ROOT", "The folder that CONTEXT_PREFIX maps to."},
    {"SERVER_ADMIN", "The server administrator's address from its config."},
    {"SERVER_SIGNATURE", "The server's signature line, as its error pages end."},
    {"DOCUMENT_URI", "The URL path, without the query."},
    {"FCGI_ROLE", "The FastCGI role; a FastCGI bridge ran this program."},
    {"PATH", "The program search path of the server's own environment."},
};

// Which of kOther have each size of name, as bits.
constexpr std::size_t kOtherLongest = 21;
constexpr std::array<std::uint16_t, kOtherLongest + 1> kOtherBySize = [] {
  std::array<std::uint16_t, kOtherLongest + 1> by{};
  for (std::size_t k = 0; k < std::size(kOther); ++k)
    by[kOther[k].name.size()] |= static_cast<std::uint16_t>(1u << k);
  return by;
}();
static_assert(std::size(kOther) <= 16 && [] {
  for (const Meaning& m : kOther)
    if (m.name.size() > kOtherLongest) return false;
  return true;
}());

// Apache's mod_ssl's variables, as lighttpd's mod_openssl passes them too
// (those of the connection, in kConnection, aside), and mod_http2's.
constexpr Meaning kTls[] = {
    {"SSL_CIPHER_USEKEYSIZE", "The bits of the cipher's key that the connection uses."},
    {"SSL_CIPHER_ALGKEYSIZE", "The bits of key that the cipher can use."},
    {"SSL_CIPHER_EXPORT", "true when the cipher is a weak export cipher."},
    {"SSL_SESSION_ID", "The TLS session's id, in hex."},
    {"SSL_SESSION_RESUMED", "Initial or Resumed: whether the TLS session was resumed."},
    {"SSL_SECURE_RENEG", "true when the connection allows secure renegotiation."},
    {"SSL_COMPRESS_METHOD", "The TLS compression method: NULL for none."},
    {"SSL_VERSION_INTERFACE", "The name and version of the server's TLS module."},
    {"SSL_VERSION_LIBRARY", "The name and version of the server's TLS library."},
    {"SSL_CLIENT_M_VERSION", "The version of the client's certificate."},
    {"SSL_CLIENT_M_SERIAL", "The serial number of the client's certificate."},
    {"SSL_CLIENT_S_DN", "The subject of the client's certificate."},
    {"SSL_CLIENT_I_DN", "The issuer of the client's certificate."},
    {"SSL_CLIENT_V_START", "When the client's certificate became valid."},
    {"SSL_CLIENT_V_END", "When the client's certificate expires."},
    {"SSL_CLIENT_V_REMAIN", "The days left until the client's certificate expires."},
    {"SSL_CLIENT_A_SIG", "The signature algorithm of the client's certificate."},
    {"SSL_CLIENT_A_KEY", "The key algorithm of the client's certificate."},
    {"SSL_CLIENT_CERT_RFC4523_CEA",
     "The serial number and issuer of the client's certificate (RFC 4523)."},
    {"SSL_SERVER_M_VERSION", "The version of the server's certificate."},
    {"SSL_SERVER_M_SERIAL", "The serial number of the server's certificate."},
    {"SSL_SERVER_S_DN", "The subject of the server's certificate."},
    {"SSL_SERVER_I_DN", "The issuer of the server's certificate."},
    {"SSL_SERVER_V_START", "When the server's certificate became valid."},
    {"SSL_SERVER_V_END", "When the server's certificate expires."},
    {"SSL_SERVER_A_SIG", "The signature algorithm of the server's certificate."},
    {"SSL_SERVER_A_KEY", "The key algorithm of the server's certificate."},
    {"SSL_SERVER_CERT", "The server's certificate, PEM-encoded."},
    {"HTTP2", "on when the request came over HTTP/2."},
    {"H2PUSH", "on when the server may push responses on this connection."},
    {"H2_PUSH", "on when the server may push responses on this connection."},
    {"H2_PUSHED", "PUSHED for a request the server pushed itself, else empty."},
    {"H2_PUSHED_ON", "The HTTP/2 stream whose request made the server push this one."},
    {"H2_STREAM_ID", "The HTTP/2 stream the request came on."},
    {"H2_STREAM_TAG", "The connection's and the stream's ids, unique on the server."},
};
// Their families, by the start of the name.
constexpr Meaning kTlsFamilies[] = {
    {"SSL_CLIENT_S_DN_", "A part of the client certificate's subject, such as CN."},
    {"SSL_CLIENT_I_DN_", "A part of the client certificate's issuer, such as CN."},
    {"SSL_SERVER_S_DN_", "A part of the server certificate's subject, such as CN."},
    {"SSL_SERVER_I_DN_", "A part of the server certificate's issuer, such as CN."},
    {"SSL_CLIENT_SAN_", "A name in the client certificate's subjectAltName."},
    {"SSL_SERVER_SAN_", "A name in the server certificate's subjectAltName."},
    {"SSL_CLIENT_CERT_CHAIN_", "A certificate of the client's chain, PEM-encoded."},
};

// What the TLS or HTTP/2 variable name means; empty when not known.
std::string_view tls_meaning(std::string_view name) {
  for (const Meaning& m : kTls)
    if (m.name == name) return m.meaning;
  for (const Meaning& m : kTlsFamilies)
    if (name.starts_with(m.name)) return m.meaning;
  return {};
}

// What a connection variable's rule finds, as Verdict for a meta-variable.
struct Said {
  std::optional<bool> valid;
  std::string_view reason;
};

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

bool letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A host name as SNI carries it (RFC 6066, sec. 3): labels of letters,
// digits and "-", none starting or ending with "-", joined by dots, with
// no dot at the end.
bool host_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = std::min(s.find('.', start), s.size());
    const std::string_view label = s.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' ||
        label.back() == '-' ||
        !std::all_of(label.begin(), label.end(),
                     [](char c) { return letter_or_digit(c) || c == '-'; }))
      return false;
    if (dot == s.size()) return true;
    start = dot + 1;
  }
}

struct ToldInfo {
  std::string_view name;
  std::string_view meaning;
  Said (*rule)(std::string_view v);
};

// The connection's variables in Connection::told's order, each with the
// form that the servers give it.
constexpr std::array<ToldInfo, Connection::count> kConnection = {{
    {"HTTPS", "Set to on when the request came over TLS.",
     [](std::string_view v) -> Said {
       if (same_letters(v, "on") || same_letters(v, "off")) return {true, {}};
       if (v.empty())
         return {true, "Empty, as a server passes it for a connection without TLS."};
       return {false, "Neither on nor off."};
     }},
    {"REQUEST_SCHEME", "http or https: how the client reached the server.",
     [](std::string_view v) -> Said {
       if (same_letters(v, "http") || same_letters(v, "https")) return {true, {}};
       return {false, "Neither http nor https."};
     }},
    {"SSL_PROTOCOL", "The TLS version of the connection, such as TLSv1.3.",
     [](std::string_view v) -> Said {
       if (v == "TLSv1.3" || v == "TLSv1.2") return {true, {}};
       if (v == "TLSv1.1" || v == "TLSv1")
         return {true, "Older than TLS 1.2, which RFC 8996 deprecates."};
       if (v == "SSLv3") return {true, "SSL 3.0, which RFC 7568 deprecates."};
       if (token(v))
         return {std::nullopt, "Not a version as OpenSSL names them (TLSv1.2, "
                               "TLSv1.3); another TLS library may name it so."};
       return {false, "Not a protocol version: one word, such as TLSv1.3."};
     }},
    {"SSL_CIPHER", "The cipher suite of the connection.",
     [](std::string_view v) -> Said {
       if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
             return letter_or_digit(c) || c == '-' || c == '_';
           }))
         return {true, {}};
       return {false, "Not a cipher suite's name: letters, digits, - and _."};
     }},
    {"SSL_TLS_SNI", "The host name the client asked for in the TLS handshake (SNI).",
     [](std::string_view v) -> Said {
       if (ip_literal(v))
         return {false, "An IP address, which SNI never carries (RFC 6066, sec. 3)."};
       if (host_name(v)) return {true, {}};
       return {false, "Not a host name (RFC 6066, sec. 3): labels of letters, "
                      "digits and -, joined by dots."};
     }},
    {"SSL_CLIENT_VERIFY",
     "Whether a client certificate came and passed: NONE, SUCCESS, GENEROUS "
     "or FAILED: and why.",
     [](std::string_view v) -> Said {
       if (v == "NONE" || v == "SUCCESS" || v == "GENEROUS" ||
           v.starts_with("FAILED:"))
         return {true, {}};
       return {false, "Not NONE, SUCCESS, GENEROUS, or FAILED: and a reason."};
     }},
    {"SSL_CLIENT_CERT", "The client's certificate, PEM-encoded.",
     [](std::string_view v) -> Said {
       if (v.empty() || v.starts_with("-----BEGIN CERTIFICATE-----"))
         return {true, {}};
       if (v.starts_with("-----BEGIN%20CERTIFICATE-----"))
         return {true, "Percent-encoded, as nginx's $ssl_client_escaped_cert "
                       "gives it."};
       return {false, "Not a certificate in PEM: it starts with -----BEGIN "
                      "CERTIFICATE-----."};
     }},
}};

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
  for (const Meaning& m : kTls)
    if (!plain(m.meaning)) return false;
  for (const Meaning& m : kTlsFamilies)
    if (!plain(m.meaning)) return false;
  for (const ToldInfo& t : kConnection)
    if (!plain(t.meaning)) return false;
  return plain(kRepeated) && plain(kBare);
}());

// Whether name is meta, a name of 8 bytes or more, such as a
// meta-variable's. The first 8 bytes compared as one word tell most names
// of one length apart without memcmp(): on the bench's request that spares
// 51 calls and 1,400 of request-page's 48,000 instructions (callgrind); the
// last 8 as another, all of a name up to 16 bytes, the call of memcmp()
// for each that matches. Inlined, since a call for each of the 17 names
// costs about as much.
[[gnu::always_inline]] inline bool is(std::string_view name,
                                      std::string_view meta) {
  const std::size_t n = meta.size();
  if (name.size() != n) return false;
  std::uint64_t a, b, c, d;
  std::memcpy(&a, name.data(), sizeof a);
  std::memcpy(&b, meta.data(), sizeof b);
  std::memcpy(&c, name.data() + n - sizeof c, sizeof c);
  std::memcpy(&d, meta.data() + n - sizeof d, sizeof d);
  // Bytes between the two words: in GATEWAY_INTERFACE alone.
  const std::size_t between = n - 2 * sizeof a;
  return a == b && c == d &&
         (n <= 2 * sizeof a ||
          name.substr(sizeof a, between) == meta.substr(sizeof a, between));
}
static_assert([] {
  for (const MetaInfo& m : kMeta)
    if (m.name.size() < sizeof(std::uint64_t)) return false;
  return true;
}());

// What a variable of kOther means; empty for another name. Only the names
// of its size, and of those the ones of its first byte, are compared.
std::string_view other_meaning(std::string_view name) {
  if (name.size() > kOtherLongest) return {};
  for (unsigned m = kOtherBySize[name.size()]; m; m &= m - 1) {
    const Meaning& o = kOther[__builtin_ctz(m)];
    if (o.name[0] == name[0] &&
        (name.size() < sizeof(std::uint64_t) ? o.name == name : is(name, o.name)))
      return o.meaning;
  }
  return {};
}

// The meta-variables a name can be, as bits of their places in kMeta: those
// of its first byte and of its size, most often one or none of the 17.
constexpr std::size_t kMetaLongest = 17;
constexpr std::array<std::uint32_t, 26> kMetaByLetter = [] {
  std::array<std::uint32_t, 26> by{};
  for (std::size_t k = 0; k < kMeta.size(); ++k)
    by[static_cast<std::size_t>(kMeta[k].name[0] - 'A')] |= 1u << k;
  return by;
}();
constexpr std::array<std::uint32_t, kMetaLongest + 1> kMetaBySize = [] {
  std::array<std::uint32_t, kMetaLongest + 1> by{};
  for (std::size_t k = 0; k < kMeta.size(); ++k) by[kMeta[k].name.size()] |= 1u << k;
  return by;
}();
static_assert([] {
  for (const MetaInfo& m : kMeta)
    if (m.name[0] < 'A' || m.name[0] > 'Z' || m.name.size() > kMetaLongest)
      return false;
  return true;
}());

std::uint32_t candidates(std::string_view name) {
  if (name.size() > kMetaLongest || name.empty() || name[0] < 'A' || name[0] > 'Z')
    return 0;
  return kMetaByLetter[static_cast<std::size_t>(name[0] - 'A')] &
         kMetaBySize[name.size()];
}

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
// One expression, so that the rule's verdict is made in v itself: assigned
// from the rule's result, its string was moved and the result destroyed.
void check(Meta& m, const MetaInfo& info, const Request& r) {
  const std::optional<std::string_view> value = m.value();
  Verdict v = value       ? (info.set ? info.set(*value, r) : Verdict{})
              : info.absent ? info.absent(r)
              : info.requirement == R::must
                  ? Verdict{false, "The server must set it."}
                  : Verdict{};
  m.valid = v.valid;
  // A fresh Meta holds no reason; most values are given none.
  if (!v.reason.empty()) m.reason = std::move(v.reason);
}

// Which of the n bytes at p (16 at most) are "&", "=" or "%", as bits. On
// SSE2, 16 bytes are loaded from p even when n is less, unless they cross
// into the next page: what lies past the n bytes, on their page, can be
// read without a fault, and its bits are dropped. AddressSanitizer would
// take that read for an error, so under it the n bytes are copied. Inlined
// in its two loops.
#if defined(__SANITIZE_ADDRESS__)
#define CGI_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CGI_ADDRESS_SANITIZER 1
#endif
#endif
struct Stops {
  unsigned amp, eq, pct;
};
#if defined(__SSE2__)
[[gnu::always_inline]] inline Stops stops(const char* p, std::size_t n) {
#if defined(CGI_ADDRESS_SANITIZER)
  constexpr bool kPastTheEnd = false;
#else
  constexpr bool kPastTheEnd = true;
#endif
  constexpr std::uintptr_t kPage = 4096;
  __m128i x;
  if (n == 16 ||
      (kPastTheEnd &&
       (reinterpret_cast<std::uintptr_t>(p) & (kPage - 1)) <= kPage - 16)) {
    x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else {
    alignas(16) char part[16] = {};
    std::memcpy(part, p, n);
    x = _mm_load_si128(reinterpret_cast<const __m128i*>(part));
  }
  const unsigned in = (1u << n) - 1;
  auto is = [&](char c) {
    return static_cast<unsigned>(
               _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(c)))) & in;
  };
  return {is('&'), is('='), is('%')};
}
#else
inline Stops stops(const char* p, std::size_t n) {
  Stops s{};
  for (std::size_t i = 0; i < n; ++i) {
    s.amp |= unsigned{p[i] == '&'} << i;
    s.eq |= unsigned{p[i] == '='} << i;
    s.pct |= unsigned{p[i] == '%'} << i;
  }
  return s;
}
#endif

// Calls f(field) for each field of q in order; an empty q has none. One
// pass, 16 bytes at a time, finds the "&"s, each field's first "=" and
// any "%" that decodes to nothing.
template <class F>
void for_each_field(std::string_view q, F&& f) {
  if (q.empty()) return;
  std::size_t start = 0;                     // the field's
  std::size_t eq = std::string_view::npos;   // its first "="
  bool malformed = false;
  auto field = [&](std::size_t end) {
    const std::string_view raw = q.substr(start, end - start);
    Field x{raw, raw, std::nullopt, malformed};
    if (eq != std::string_view::npos) {
      x.name = raw.substr(0, eq - start);
      x.value = raw.substr(eq - start + 1);
    }
    f(x);
  };
  for (std::size_t at = 0; at < q.size(); at += 16) {
    const Stops s =
        stops(q.data() + at, std::min<std::size_t>(16, q.size() - at));
    for (unsigned m = s.amp | s.eq | s.pct; m; m &= m - 1) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
      const std::size_t i = at + k;
      if (s.amp >> k & 1) {
        field(i);
        start = i + 1;
        eq = std::string_view::npos;
        malformed = false;
      } else if (s.eq >> k & 1) {
        if (eq == std::string_view::npos) eq = i;
      } else if (!malformed) {
        // An "&" is no hex digit: the field's end needs no look.
        malformed = bad_escape(q.substr(i, 3));
      }
    }
  }
  field(q.size());
}

// The "&"s of q, counted 16 bytes at a time.
std::size_t ampersands(std::string_view q) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < q.size(); at += 16)
    for (unsigned m = stops(q.data() + at, std::min<std::size_t>(16, q.size() - at))
                          .amp;
         m; m &= m - 1)
      ++n;
  return n;
}

// Calls f(cookie) for each pair of a Cookie header.
template <class F>
void for_each_cookie(std::string_view header, F&& f) {
  for (std::size_t start = 0; start <= header.size();) {
    std::size_t semi = std::min(header.find(';', start), header.size());
    std::string_view pair = trim(header.substr(start, semi - start));
    start = semi + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      f(Cookie{std::nullopt, pair});
    else
      f(Cookie{trim(pair.substr(0, eq)), trim(pair.substr(eq + 1))});
  }
}

// Adds x to list while it holds fewer than rows, and counts it otherwise.
// Inlined: a call for each row saved and restored registers around what is
// a test and a store when the list's room was reserved.
template <class T>
[[gnu::always_inline]] inline void add(std::vector<T>& list,
                                       std::uint64_t& left_out, std::size_t rows,
                                       T&& x) {
  if (list.size() < rows)
    list.push_back(std::forward<T>(x));
  else
    ++left_out;
}

// The first `rows` fields of q.
std::vector<Field> first_fields(std::string_view q, std::size_t rows,
                                std::uint64_t& left_out) {
  std::vector<Field> out;
  if (q.empty()) return out;
  out.reserve(std::min(ampersands(q) + 1, rows));
  for_each_field(q, [&](Field f) { add(out, left_out, rows, std::move(f)); });
  return out;
}

// What the pages may write for a request. Each byte is counted at the most
// that either page writes for it, by how the value is shown:
enum class As {
  received,  // escaped: HTML's entity for a quote (6), JSON's \u0001 (6)
  decoded,   // and control bytes as HTML's symbols in a span (26), a byte
             // of an ill-formed UTF-8 sequence as \xHH in one (27)
  lines,     // the same, but a line feed stays one (JSON's "\n": 2)
};
// A printable ASCII byte, as both escape it.
constexpr std::array<std::uint8_t, 128> kCost = [] {
  std::array<std::uint8_t, 128> t{};
  t.fill(1);
  t['"'] = 6;
  t['&'] = 5;
  t['\''] = 5;
  t['<'] = 4;
  t['>'] = 4;
  t['\\'] = 2;
  return t;
}();
constexpr std::uint64_t kIllFormed = 27;
// The base64 beside a value: 4 bytes for each 3 (less than 2 a byte from
// 2 bytes on) and its member's name.
constexpr std::uint64_t kBase64PerByte = 2;
constexpr std::uint64_t kBase64Member = 32;
// Any byte, base64 included: a bound that needs no look at the bytes.
constexpr std::uint64_t kMostPerByte = kIllFormed + kBase64PerByte;
// What says that a value was cut short, and by how many bytes.
constexpr std::uint64_t kCutNote = 96;

// The markup of a row of each list, at the most either page writes for it
// (request-page's, and its count of up to 4 digits), besides its values.
constexpr std::uint64_t kHeaderRow = 160;
constexpr std::uint64_t kProxyWarning = 384;  // HTTP_PROXY's
constexpr std::uint64_t kOtherRow = 160;      // and its meaning
constexpr std::uint64_t kFieldRow = 192;
constexpr std::uint64_t kMalformedField = 96;
constexpr std::uint64_t kCookieRow = 192;
constexpr std::uint64_t kPartRow = 384;  // and its note
constexpr std::uint64_t kForwardRow = 80;

// Each section's share of an answer, in the pages' order: what it may write
// of the request, rows and all, besides what the sections before it left.
// The rest is the pages' own text: headings, meanings, verdicts, notes.
constexpr std::uint64_t kOwnShare = 24 << 10;
constexpr std::uint64_t kMetaShare = 32 << 10;
constexpr std::uint64_t kHeadersShare = 48 << 10;
constexpr std::uint64_t kOtherShare = 48 << 10;
constexpr std::uint64_t kQueryShare = 128 << 10;
constexpr std::uint64_t kCookiesShare = 80 << 10;
constexpr std::uint64_t kBodyShare = 344 << 10;  // the body's bytes
constexpr std::uint64_t kRowsShare = 288 << 10;  // its fields or parts
constexpr std::uint64_t kClientShare = 16 << 10;
constexpr std::uint64_t kConnectionShare = 8 << 10;
// The most that the query or the Cookie header as received takes of its
// section, which leaves the rest to its fields or cookies.
constexpr std::uint64_t kReceivedShare = 32 << 10;
static_assert(kOwnShare + kMetaShare + kHeadersShare + kOtherShare +
                  kQueryShare + kCookiesShare + kBodyShare + kRowsShare +
                  kClientShare + kConnectionShare <=
              kAnswer);

// The cost of the character at s[i] and its size; plus base64's when the
// value it is in is not UTF-8.
std::uint64_t char_cost(std::string_view s, std::size_t i, std::size_t& size,
                        As as, bool base64) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::uint64_t n;
  if (c < 0x80) {
    size = 1;
    if (c >= 0x20 && c != 0x7f)
      n = kCost[c];
    else if (as == As::received)
      n = 6;
    else
      n = as == As::lines && c == '\n' ? 2 : 26;
  } else {
    Utf8 u = utf8_at(s.substr(i));
    size = u.size;
    // As received, JSON's U+FFFD (3) for each ill-formed sequence.
    n = u.valid ? u.size : (as == As::received ? 3 : kIllFormed) * u.size;
  }
  return base64 ? n + kBase64PerByte * size : n;
}

bool utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8 u = utf8_at(s.substr(i));
    if (!u.valid) return false;
    i += u.size;
  }
  return true;
}

// What s costs shown as text.
std::uint64_t text_cost(std::string_view s, As as = As::received) {
  const bool base64 = !utf8(s);
  std::uint64_t n = base64 ? kBase64Member : 0;
  std::size_t size;
  for (std::size_t i = 0; i < s.size(); i += size)
    n += char_cost(s, i, size, as, base64);
  return n;
}

// The bound of what a value of size bytes costs, by its size alone.
std::uint64_t most(std::size_t size) { return kMostPerByte * size + kBase64Member; }

// The same of a value that may be absent.
std::uint64_t maybe_cost(const std::optional<std::string>& v) {
  return v ? text_cost(*v, As::decoded) : 0;
}
std::uint64_t maybe_most(const std::optional<std::string>& v) {
  return v ? most(v->size()) : 0;
}

// What s costs as request-page's hex dump: a line of 63 bytes and the
// printable ones for each 16 (JSON's base64 is less).
std::uint64_t hex_line(std::string_view s, std::size_t i) {
  std::uint64_t n = 63;
  for (char ch : s.substr(i, 16)) {
    const auto c = static_cast<unsigned char>(ch);
    n += c >= 0x20 && c < 0x7f ? kCost[c] : 1u;
  }
  return n;
}
std::uint64_t hex_cost(std::string_view s) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += 16) n += hex_line(s, i);
  return n;
}

// Bytes shown as a body is: as text when they are, else in hex.
std::uint64_t bytes_cost(std::string_view s, bool text) {
  return text ? text_cost(s, As::lines) : hex_cost(s);
}

// What the pages may still write of the request. Each section adds its
// share and takes what it shows; what one leaves, the next may use.
class Budget {
 public:
  void add(std::uint64_t share) { left_ += share; }

  // Takes n when that much is left.
  bool take(std::uint64_t n) {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }

  std::uint64_t left() const { return left_; }

  // The bytes to cut from the end of s so that the rest, shown `times`
  // times, fits with the note of its cut, and takes no more than `each`
  // each time; their cost taken. Where not even the note fits, it takes
  // what is left: the few values that can be cut (the meta-variables',
  // the query, the Cookie header, the port, the connection's) need 3.4 KiB
  // for their notes at most, which the pages' own share holds besides
  // their text.
  std::uint64_t cut(std::string_view s, std::uint64_t times = 1,
                    std::uint64_t each = UINT64_MAX) {
    std::uint64_t room = std::min(left_ / times, each);
    std::uint64_t c = most(s.size());
    if (c > room) c = text_cost(s);
    if (c <= room) {
      left_ -= times * c;
      return 0;
    }
    const bool base64 = !utf8(s);
    const std::uint64_t note = kCutNote + (base64 ? kBase64Member : 0);
    std::size_t kept = 0;
    std::uint64_t spent = 0;
    if (room >= note) {
      room -= note;
      std::size_t size;
      for (; kept < s.size(); kept += size) {
        const std::uint64_t byte = char_cost(s, kept, size, As::received, base64);
        if (spent + byte > room) break;
        spent += byte;
      }
      left_ -= times * (spent + note);
    } else {
      left_ = 0;
    }
    return s.size() - kept;
  }

  // The first bytes of a body or part that fit, as bytes_cost() counts.
  std::size_t fit(std::string_view s, bool text) {
    if (take(text ? 26 * s.size() : 63 * ((s.size() + 15) / 16) + 6 * s.size()))
      return s.size();
    std::size_t kept = 0;
    std::size_t size = 16;
    for (; kept < s.size(); kept += size) {
      if (!take(text ? char_cost(s, kept, size, As::lines, false)
                     : hex_line(s, kept)))
        break;
    }
    return std::min(kept, s.size());
  }

 private:
  std::uint64_t left_ = 0;
};

// Keeps the first rows of list that fit and counts the rest into left_out:
// most(x) bounds what row x costs by its sizes alone, cost(x) counts it.
template <class T, class Most, class Cost>
void keep(std::vector<T>& list, std::uint64_t& left_out, Budget& budget,
          Most&& most, Cost&& cost) {
  std::uint64_t bound = 0;
  for (const T& x : list) bound += most(x);
  if (budget.take(bound)) return;
  std::size_t k = 0;
  while (k < list.size() && budget.take(cost(list[k]))) ++k;
  left_out += list.size() - k;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(k), list.end());
}

// What a field costs as both pages show it: as sent, then name and value
// decoded.
std::uint64_t field_most(const Field& f) {
  return kFieldRow + kMalformedField + most(f.raw.size()) +
         most(f.name.size()) + (f.value ? most(f.value->size()) : 0);
}
std::uint64_t field_cost(const Field& f) {
  return kFieldRow + (f.malformed ? kMalformedField : 0) + text_cost(f.raw) +
         text_cost(form_decode(f.name), As::decoded) +
         (f.value ? text_cost(form_decode(*f.value), As::decoded) : 0);
}

void keep_fields(std::vector<Field>& fs, std::uint64_t& left_out, Budget& b) {
  keep(fs, left_out, b, field_most, field_cost);
}

// Cuts the meta-variables' values to what fits, each no more than it must:
// smallest first, each may take an even part of what the ones before it
// left, so that one large value cannot crowd out the others.
// The same for any such array of values (each with its variable and cut),
// shown times_shown(k) times each.
template <class T, std::size_t N, class Times>
void cut_evenly(std::array<T, N>& meta, Budget& budget, Times&& times_shown) {
  struct Value {
    T* meta;
    std::uint64_t times;  // the pages show it so often
    std::uint64_t cost;
  };
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k < N; ++k)
    if (meta[k].variable) bytes += times_shown(k) * meta[k].variable->value.size();
  if (budget.take(kMostPerByte * bytes + 2 * N * kBase64Member)) return;
  std::array<Value, N> values;
  std::size_t n = 0;
  std::uint64_t times = 0;
  for (std::size_t k = 0; k < N; ++k) {
    if (!meta[k].variable) continue;
    const std::uint64_t t = times_shown(k);
    values[n++] = {&meta[k], t, text_cost(meta[k].variable->value)};
    times += t;
  }
  // By insertion, for so few (std::sort's, inlined for 7, draws a false
  // -Warray-bounds from g++ 12).
  for (std::size_t i = 1; i < n; ++i)
    for (std::size_t j = i; j > 0 && values[j].cost < values[j - 1].cost; --j)
      std::swap(values[j], values[j - 1]);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t even = budget.left() / times;
    times -= values[i].times;
    values[i].meta->cut =
        budget.cut(values[i].meta->variable->value, values[i].times, even);
  }
}

void cut_meta(std::array<Meta, kMetaCount>& meta, Budget& budget) {
  // These three the pages show again, in the body and the client.
  cut_evenly(meta, budget, [](std::size_t k) -> std::uint64_t {
    return k == Meta::content_length || k == Meta::content_type ||
                   k == Meta::remote_addr
               ? 2
               : 1;
  });
}

// Reads the body of fd, limit bytes, and keeps of it what fits in the
// budget; digits is CONTENT_LENGTH without leading zeros when it is a
// number.
void read_body(Body& b, int fd, std::uint64_t limit,
               std::optional<std::string_view> digits, Budget& budget) {
  if (digits && digits->size() <= kDigits) b.content_length = digits;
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
  std::uint64_t left = limit;
  // A body of known length that is shown whole is read straight into
  // b.shown: the buffer below, a page untouched so far, is then not used.
  if (limit <= kShown) {
    b.shown.resize(static_cast<std::size_t>(limit));
    std::size_t at = 0;
    while (std::size_t got = cgi::read_body(fd, left, b.shown.data() + at,
                                            b.shown.size() - at)) {
      if (multipart) multipart->feed(std::string_view(b.shown).substr(at, got));
      at += got;
    }
    b.shown.resize(at);
    b.length = at;
  } else {
    static char buf[1 << 16];
    while (std::size_t got = cgi::read_body(fd, left, buf, sizeof buf)) {
      std::string_view piece(buf, got);
      b.length += got;
      if (b.shown.size() < kShown)
        b.shown.append(piece.substr(0, kShown - b.shown.size()));
      if (multipart) multipart->feed(piece);
    }
  }
  b.truncated = b.length > b.shown.size();
  b.text = as_text(b.shown, b.truncated);
  budget.add(kBodyShare);
  if (std::size_t k = budget.fit(b.shown, b.text); k < b.shown.size()) {
    b.shown.resize(k);
    b.truncated = true;
  }
  budget.add(kRowsShare);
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
  if (b.kind == Body::Kind::form) {
    b.form = first_fields(b.shown, kFormRows, b.form_left_out);
    keep_fields(b.form, b.form_left_out, budget);
    if (b.truncated)
      b.notes.push_back("Only the fields in the first " + count(b.shown.size()) +
                        " bytes are shown.");
  }
  for (Part& p : b.parts) p.text = as_text(p.start, p.size > p.start.size());
  keep(
      b.parts, b.parts_left_out, budget,
      [](const Part& p) {
        return kPartRow + p.note.size() + maybe_most(p.name) +
               maybe_most(p.filename) + maybe_most(p.content_type) +
               most(p.start.size()) + 63;
      },
      [](const Part& p) {
        return kPartRow + p.note.size() + maybe_cost(p.name) +
               maybe_cost(p.filename) + maybe_cost(p.content_type) +
               bytes_cost(p.start, p.text);
      });
  if (digits) {
    const bool past = countless(*digits);
    if (past || content_length(*digits) != b.length) {
      std::string note = "CONTENT_LENGTH announced ";
      if (b.content_length)
        note += std::string(*digits) + " bytes";
      else  // past kDigits, how many there are
        note += "a number of " + count(digits->size()) + " digits";
      note += past ? ", past what can be counted (" + std::string(kMostBytes) +
                         " at most);"
                   : ", but";
      b.notes.push_back(note + " the body ended after " + count(b.length) + ".");
    }
  }
  if (!digits && b.length > 0)
    b.notes.push_back("No length came with the body: it was read to the end "
                      "of the input.");
}

// Whether the header of variable name claims a client's address.
bool claims(std::string_view name) {
  return name == "HTTP_FORWARDED" || name == "HTTP_X_FORWARDED_FOR" ||
         name == "HTTP_X_REAL_IP";
}

// The addresses that the headers of vars claim, the first kForwardRows.
std::vector<Forward> forwarded(const std::vector<const Variable*>& vars,
                               std::uint64_t& left_out) {
  std::vector<Forward> out;
  auto claim = [&](std::string_view header, std::string_view address) {
    add(out, left_out, kForwardRows, Forward{header, std::string(address)});
  };
  for (const Variable* p : vars) {
    const Variable& var = *p;
    std::string_view v = var.value;
    if (var.name == "HTTP_FORWARDED") {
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
          claim("Forwarded", *f);
        start = i + 1;
      }
    } else if (var.name == "HTTP_X_FORWARDED_FOR") {
      for (std::size_t start = 0; start <= v.size();) {
        std::size_t comma = std::min(v.find(',', start), v.size());
        std::string_view a = trim(v.substr(start, comma - start));
        if (!a.empty()) claim("X-Forwarded-For", a);
        start = comma + 1;
      }
    } else if (var.name == "HTTP_X_REAL_IP") {
      if (!trim(v).empty()) claim("X-Real-IP", trim(v));
    }
  }
  return out;
}

// What the pages show of the variables: each section in the pages' order
// takes its share of the budget, and what it leaves goes on to the next.
// Apart from inspect(), whose loop over the variables stays as small.
[[gnu::noinline]] void cut_variables(Request& r, Budget& budget) {
  budget.add(kMetaShare);
  cut_meta(r.meta, budget);
  budget.add(kHeadersShare);
  keep(
      r.headers, r.headers_left_out, budget,
      [](const Header& h) {
        return kHeaderRow + (h.proxy ? kProxyWarning : 0) + most(h.name.size()) +
               most(h.variable->name.size()) + most(h.variable->value.size());
      },
      [](const Header& h) {
        return kHeaderRow + (h.proxy ? kProxyWarning : 0) + text_cost(h.name) +
               text_cost(h.variable->name) + text_cost(h.variable->value);
      });
  budget.add(kOtherShare);
  keep(
      r.other, r.other_left_out, budget,
      [](const Other& o) {
        return kOtherRow + o.meaning.size() + most(o.variable->name.size()) +
               most(o.variable->value.size());
      },
      [](const Other& o) {
        return kOtherRow + o.meaning.size() + text_cost(o.variable->name) +
               text_cost(o.variable->value);
      });
  budget.add(kQueryShare);
  r.query_cut = budget.cut(r.query, 1, kReceivedShare);
  keep_fields(r.query_fields, r.query_fields_left_out, budget);
  budget.add(kCookiesShare);
  if (r.cookie_header)
    r.cookie_header_cut = budget.cut(*r.cookie_header, 1, kReceivedShare);
  keep(
      r.cookies, r.cookies_left_out, budget,
      [](const Cookie& c) {
        return kCookieRow + (c.name ? most(c.name->size()) : 0) +
               2 * most(c.value.size());
      },
      [](const Cookie& c) {
        return kCookieRow + (c.name ? text_cost(*c.name) : 0) +
               text_cost(c.value) +
               (bad_escape(c.value)
                    ? 0
                    : text_cost(percent_decode(c.value), As::decoded));
      });

}

// What the pages show of the client: its port and the addresses claimed.
[[gnu::noinline]] void cut_client(Request& r,
                                  const std::vector<const Variable*>& claiming,
                                  Budget& budget) {
  budget.add(kClientShare);
  r.client.address = r.meta[Meta::remote_addr].shown();
  r.client.address_cut = r.meta[Meta::remote_addr].cut;
  if (r.client.port) {
    r.client.port_cut = budget.cut(*r.client.port);
    r.client.port = shown(*r.client.port, r.client.port_cut);
  }
  r.client.forwarded = forwarded(claiming, r.client.forwarded_left_out);
  keep(
      r.client.forwarded, r.client.forwarded_left_out, budget,
      [](const Forward& f) { return kForwardRow + most(f.address.size()); },
      [](const Forward& f) { return kForwardRow + text_cost(f.address); });
}

// The connection variable of that name, or none.
Told* told(Connection& c, std::string_view name) {
  if (!name.starts_with("SSL_") && name != "HTTPS" && name != "REQUEST_SCHEME")
    return nullptr;
  for (Told& t : c.told)
    if (t.name == name) return &t;
  return nullptr;
}

// The verdicts on the connection's variables, and what they tell together:
// the scheme, whether a client certificate came, where they disagree.
void settle(Connection& c) {
  for (std::size_t k = 0; k < Connection::count; ++k) {
    Told& t = c.told[k];
    if (!t.variable) continue;
    t.state = t.variable->value.empty() ? State::empty : State::present;
    const Said said = kConnection[k].rule(t.variable->value);
    t.valid = said.valid;
    t.reason = said.reason;
  }
  auto value = [&](Connection::Name k) -> std::optional<std::string_view> {
    if (!c.told[k].variable) return std::nullopt;
    return c.told[k].variable->value;
  };
  const std::optional<std::string_view> https = value(Connection::https);
  const std::optional<std::string_view> scheme = value(Connection::request_scheme);
  const bool on = https && same_letters(*https, "on");
  const bool off = https && (same_letters(*https, "off") || https->empty());
  const bool says_https = scheme && same_letters(*scheme, "https");
  const bool says_http = scheme && same_letters(*scheme, "http");
  if (on) {
    c.scheme = "https";
    c.scheme_from = "HTTPS";
  } else if (says_https || says_http) {
    c.scheme = says_https ? "https" : "http";
    c.scheme_from = "REQUEST_SCHEME";
  }
  if ((on && says_http) || (off && says_https))
    c.notes.push_back("HTTPS and REQUEST_SCHEME disagree; the scheme is taken "
                      "from HTTPS when it is on, else from REQUEST_SCHEME.");
  if (c.scheme == "http" &&
      (value(Connection::ssl_protocol) || value(Connection::ssl_cipher)))
    c.notes.push_back("TLS variables came, but neither HTTPS nor "
                      "REQUEST_SCHEME says https.");

  const std::optional<std::string_view> verify = value(Connection::ssl_client_verify);
  const std::optional<std::string_view> cert = value(Connection::ssl_client_cert);
  if (verify && *verify == "NONE")
    c.certificate = "none";
  else if (verify && *verify == "SUCCESS")
    c.certificate = "verified";
  else if (verify && *verify == "GENEROUS")
    c.certificate = "unverified";
  else if (verify && verify->starts_with("FAILED:"))
    c.certificate = "failed";
  else if (cert)
    c.certificate = cert->empty() ? "none" : "came";
}

// What the pages show of the connection's values.
[[gnu::noinline]] void cut_connection(Connection& c, Budget& budget) {
  budget.add(kConnectionShare);
  cut_evenly(c.told, budget, [](std::size_t) -> std::uint64_t { return 1; });
}

// The entry e split at its first "=". On SSE2, in one pass over 16
// aligned bytes at a time, for its "=" and its end at once, where the
// length and then the "=" took two passes and two calls. An aligned load
// never crosses a page, so the bytes it reads past the end (or before the
// start) cannot fault; their bits are dropped.
#if defined(__SSE2__)
// The bytes of the 16 at p that equal one of a or b, as bits.
[[gnu::no_sanitize_address]] unsigned either(const char* p, __m128i a,
                                             __m128i b) {
  const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(x, b))));
}

Variable entry(const char* e) {
  const auto at = reinterpret_cast<std::uintptr_t>(e);
  const unsigned skip = static_cast<unsigned>(at & 15);
  const char* p = reinterpret_cast<const char*>(at - skip);
  const __m128i zero = _mm_setzero_si128();
  const __m128i equals = _mm_set1_epi8('=');
  // The first "=" or the end, whichever comes first.
  unsigned m = either(p, zero, equals) >> skip << skip;
  while (!m) m = either(p += 16, zero, equals);
  unsigned k = static_cast<unsigned>(__builtin_ctz(m));
  const char* eq = p + k;
  if (*eq == '\0') return {{e, static_cast<std::size_t>(eq - e)}, {eq, 0}, true};
  // Then the end, past the "=".
  m = either(p, zero, zero) & ~((2u << k) - 1);
  while (!m) m = either(p += 16, zero, zero);
  k = static_cast<unsigned>(__builtin_ctz(m));
  return {{e, static_cast<std::size_t>(eq - e)},
          {eq + 1, static_cast<std::size_t>(p + k - eq - 1)}};
}
#else
Variable entry(const char* s) {
  const std::string_view e = s;
  std::size_t eq = e.find('=');
  if (eq == std::string_view::npos) return {e, e.substr(e.size()), true};
  return {e.substr(0, eq), e.substr(eq + 1)};
}
#endif

}  // namespace

std::vector<Variable> variables(const char* const* env) {
  std::vector<Variable> out;
  std::size_t n = 0;
  while (env && env[n]) ++n;
  out.reserve(n);
  for (; env && *env; ++env) out.push_back(entry(*env));
  return out;
}

std::vector<Field> fields(std::string_view q) {
  std::vector<Field> out;
  for_each_field(q, [&](const Field& f) { out.push_back(f); });
  return out;
}

std::vector<Cookie> cookies(std::string_view header) {
  std::vector<Cookie> out;
  for_each_cookie(header, [&](const Cookie& c) { out.push_back(c); });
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
  if (!s.starts_with(prefix)) return false;
  // One pass: digits, a dot, digits.
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = prefix.size();
  const std::size_t major = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == major || i == s.size() || s[i] != '.') return false;
  const std::size_t minor = ++i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i > minor && i == s.size();
}

Request inspect(const char* const* env, int fd) {
  Request r;
  r.variables = variables(env);
  r.headers.reserve(std::min(r.variables.size(), kHeaderRows));
  r.other.reserve(std::min(r.variables.size(), kOtherRows));
  // Field by field: the rest stands as the Request was made, and a whole
  // row assigned would move a string and an optional each time.
  for (std::size_t k = 0; k < kMetaCount; ++k) {
    Meta& m = r.meta[k];
    m.name = kMeta[k].name;
    m.meaning = kMeta[k].meaning;
    m.requirement = kMeta[k].requirement;
    m.variable = nullptr;
    m.state = State::absent;
  }
  for (std::size_t k = 0; k < Connection::count; ++k) {
    r.connection.told[k].name = kConnection[k].name;
    r.connection.told[k].meaning = kConnection[k].meaning;
  }
  // The headers that claim an address, shown or not.
  std::vector<const Variable*> claiming;
  for (const Variable& v : r.variables) {
    if (v.bare) {
      add(r.other, r.other_left_out, kOtherRows, Other{&v, kBare});
      continue;
    }
    // No meta-variable's name starts so; most of a request's variables do.
    if (v.name.starts_with("HTTP_")) {
      if (v.name == "HTTP_COOKIE" && !r.cookie_header) r.cookie_header = v.value;
      if (claims(v.name)) claiming.push_back(&v);
      if (r.headers.size() == kHeaderRows) {
        ++r.headers_left_out;
        continue;
      }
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
      continue;
    }
    Meta* meta = nullptr;
    for (std::uint32_t m = candidates(v.name); m; m &= m - 1) {
      const auto k = static_cast<std::size_t>(__builtin_ctz(m));
      if (is(v.name, kMeta[k].name)) {
        meta = &r.meta[k];
        break;
      }
    }
    if (!meta) {
      std::string_view meaning;
      if (Told* t = told(r.connection, v.name)) {
        meaning = t->meaning;
        if (!t->variable) t->variable = &v;
      } else if (v.name.starts_with("SSL_") || v.name.starts_with("H2") ||
                 v.name == "HTTP2") {
        meaning = tls_meaning(v.name);
      } else {
        // A name of a size that none of them has goes no further.
        if (v.name.size() <= kOtherLongest && kOtherBySize[v.name.size()])
          meaning = other_meaning(v.name);
      }
      add(r.other, r.other_left_out, kOtherRows, Other{&v, meaning});
      if (v.name == "REMOTE_PORT" && !r.client.port) r.client.port = v.value;
    } else if (!meta->variable) {
      meta->variable = &v;
      meta->state = v.value.empty() ? State::empty : State::present;
    } else {
      add(r.other, r.other_left_out, kOtherRows, Other{&v, kRepeated});
    }
  }
  r.query = value_of(r, Meta::query_string);
  r.query_fields = first_fields(r.query, kQueryRows, r.query_fields_left_out);
  if (r.cookie_header) {
    for_each_cookie(*r.cookie_header, [&](Cookie c) {
      add(r.cookies, r.cookies_left_out, kCookieRows, std::move(c));
    });
    r.session_ended = session_ended(*r.cookie_header);
  }

  Budget budget;
  cut_variables(r, budget);
  const std::optional<std::string_view> length =
      r.meta[Meta::content_length].value();
  std::optional<std::string_view> digits_sent;
  if (length && digits(*length)) digits_sent = without_zeros(*length);
  r.body.content_type = r.meta[Meta::content_type].value();
  // Whether fd is a terminal matters only without a length.
  const std::string_view sent = length.value_or("");
  const bool terminal = !content_length(sent) && io::terminal(fd);
  read_body(r.body, fd, body_limit(sent, terminal), digits_sent, budget);
  for (std::size_t k = 0; k < kMetaCount; ++k) check(r.meta[k], kMeta[k], r);

  cut_client(r, claiming, budget);
  settle(r.connection);
  cut_connection(r.connection, budget);
  return r;
}

}  // namespace cgi::inspect
