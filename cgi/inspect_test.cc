/*
 * Runs the parsers on tables of small inputs and inspect() on made-up requests, and compares the
 * results with expected values. The parsers as_text(), ip_literal(), version(), fields(),
 * variables() and cookies() are called directly, two of them on memory laid out to catch a read or
 * a match outside the input. Tests of a whole request build an environment as strings and mostly
 * pass through the local inspect(), which serves the body from a memory file; meta() and told()
 * then pick one entry out of the Request by name. The Request points into those strings, so a test
 * keeps them alive until its last check. One test feeds in::inspect() from a pipe instead, so that
 * the body comes in two pieces.
 */
#include "cgi/inspect.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace in = cgi::inspect;
using namespace std::string_view_literals;

namespace {

TEST(Utf8, TextCutAtTheEnd) {
  // The byte C3 opens a two-byte character and F0 9F 98 are the first three of four, so with cut
  // set they are dropped from the end and "ab" is left. FF begins no character, and C3 followed by
  // "b" is broken in the middle, so cut excuses neither. The last literal is written in two parts
  // because "b" is a hex digit and would otherwise join the escape.
  const struct {
    std::string_view in;
    bool cut;
    bool text;
    std::string_view left;
  } cases[] = {
      {"ab\xc3\xa9", false, true, "ab\xc3\xa9"},
      {"ab\xc3", true, true, "ab"},
      {"ab\xf0\x9f\x98", true, true, "ab"},
      {"ab\xc3", false, false, "ab\xc3"},
      {"ab\xff", true, false, "ab\xff"},  // not the start of a character
      {"\xc3" "b", true, false, "\xc3" "b"},
  };
  for (const auto& c : cases) {
    // as_text() may shorten its argument, so each case gets a copy of its own. The check on s
    // below also shows that text found not to be UTF-8 is left as it was.
    std::string s(c.in);
    EXPECT_EQ(in::as_text(s, c.cut), c.text) << c.in;
    EXPECT_EQ(s, c.left);
  }
}

TEST(Forms, TokensAddressesVersions) {
  EXPECT_TRUE(cgi::token("GET"));
  EXPECT_TRUE(cgi::token("M-SEARCH"));
  EXPECT_FALSE(cgi::token(""));
  EXPECT_FALSE(cgi::token("GE T"));
  EXPECT_FALSE(cgi::token("GET\r"));
  for (std::string_view a : {"127.0.0.1", "::1", "2001:db8::8:800:200c:417a",
                             "::ffff:192.0.2.1"})
    EXPECT_TRUE(in::ip_literal(a)) << a;
  // The near misses matter here: 256 is past what a byte of the address holds, "1.2.3" has three
  // numbers of four, brackets belong to a URL and not to the address, and neither a zone ("%eth0")
  // nor a trailing space is accepted.
  for (std::string_view a : {"", "localhost", "256.1.1.1", "1.2.3", "[::1]",
                             "::1%eth0", "1.2.3.4 "})
    EXPECT_FALSE(in::ip_literal(a)) << a;
  EXPECT_TRUE(in::version("CGI/1.1", "CGI/"));
  EXPECT_TRUE(in::version("HTTP/10.23", "HTTP/"));
  // Both numbers need at least one digit, the prefix must match in case, and nothing may follow
  // the minor number: "CGI/1.1.1" and "CGI/1.1 " fail on what is left over. Several digits are
  // fine, as "HTTP/10.23" above shows.
  for (std::string_view v : {"CGI/1", "CGI/1.", "CGI/.1", "CGI/1.1 ", "cgi/1.1",
                             "CGI/1.1.1", "CGI/", "CGI/1a.1", "CGI"})
    EXPECT_FALSE(in::version(v, "CGI/")) << v;
}

// The fields found alike wherever the query lies: across the 16-byte
// blocks scanned, and at the very end of a page that the next, unreadable,
// page follows (a read past the query there would fault).
TEST(Fields, SameWhereverTheyLie) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* mem = static_cast<char*>(mmap(nullptr, 2 * static_cast<std::size_t>(page),
                                      PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  // From here on, touching any byte at or after mem + page kills the test, so a block read that
  // strays past the end of a query placed against that border cannot go unnoticed.
  ASSERT_EQ(mprotect(mem + page, static_cast<std::size_t>(page), PROT_NONE), 0);
  // Compares what the views hold and not where they point, since the two lists come from different
  // buffers. A value of none and an empty value count as different, because the optionals
  // themselves are compared.
  auto same = [](const std::vector<in::Field>& a, const std::vector<in::Field>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].raw != b[i].raw || a[i].name != b[i].name ||
          a[i].value != b[i].value || a[i].malformed != b[i].malformed)
        return false;
    return true;
  };
  // Two of the queries are measured to straddle the first 16 bytes: in "a_name_of_15ch=v&b" the
  // "&" is at offset 16, and in "sixteen_bytes_&x=1&" the "x" is at offset 15 and its "=" at 16.
  // The "%" forms that end a query check that an escape is not completed from beyond it.
  for (std::string_view q :
       {"a"sv, "&"sv, "="sv, "%"sv, "100%"sv, "x=%4"sv, "k=%41&v=%4&w"sv,
        "a_name_of_15ch=v&b"sv, "sixteen_bytes_&x=1&"sv,
        "name=a+value%20that%20runs=past%2&two&blocks=of+16"sv}) {
    const std::string copy(q);
    const std::vector<in::Field> want = in::fields(copy);
    // With back at 0 the query's last byte is the last readable one. With back at 1 or 2, bytes of
    // the copy before remain behind it: "x=%4" moved back by one leaves "x=%44" in memory, so a
    // parser that looked one byte too far would find a good escape and report malformed as false.
    for (std::size_t back = 0; back < 3; ++back) {
      char* at = mem + page - static_cast<long>(q.size() + back);
      std::memcpy(at, q.data(), q.size());
      EXPECT_TRUE(same(in::fields({at, q.size()}), want)) << q << " " << back;
    }
  }
  // Four fields: "x=%4" has one hex digit before the "&", "y=%41" decodes, "%" has no digits at
  // all, and "=%zz" has an empty name and a value whose digits are not hex.
  const std::vector<in::Field> f = in::fields("x=%4&y=%41&%&=%zz");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_TRUE(f[0].malformed);
  EXPECT_FALSE(f[1].malformed);
  EXPECT_TRUE(f[2].malformed);  // "%" before the "&" ends its field
  EXPECT_EQ(f[3].name, "");
  EXPECT_EQ(f[3].value, "%zz");
  EXPECT_TRUE(f[3].malformed);
  munmap(mem, 2 * static_cast<std::size_t>(page));
}

// Each entry split at its first "=", wherever it starts in memory and
// wherever its "=" and its end fall in the 16-byte blocks scanned.
TEST(Variables, SplitAtTheFirstEquals) {
  // The lengths are chosen against the 16-byte blocks: "A_NAME_OF_FIFTEE" is 16 bytes, so at
  // offset 0 its "=" is the first byte of the second block, and the long bare entry is 41 bytes
  // and has no "=" in any block. "=" and "" differ only in bare: the first has an empty name and
  // an empty value, the second has no "=" at all.
  const struct {
    std::string_view entry, name, value;
    bool bare;
  } cases[] = {
      {"A=1", "A", "1", false},
      {"=", "", "", false},
      {"=x=y", "", "x=y", false},
      {"", "", "", true},
      {"NOEQUALS", "NOEQUALS", "", true},
      {"A_NAME_OF_FIFTEE=v", "A_NAME_OF_FIFTEE", "v", false},
      {"A_NAME_OF_SIXTEEN_=", "A_NAME_OF_SIXTEEN_", "", false},
      {"A_BARE_ENTRY_LONGER_THAN_THIRTY_TWO_BYTES",
       "A_BARE_ENTRY_LONGER_THAN_THIRTY_TWO_BYTES", "", true},
      {"K=a value that runs past two blocks=of sixteen bytes each",
       "K", "a value that runs past two blocks=of sixteen bytes each", false},
  };
  for (const auto& c : cases) {
    // The buffer is aligned to 16, so these offsets are all the places in a block where an entry
    // can start. The longest entry is 57 bytes, and at offset 15 it ends, with its NUL, at byte 73
    // of the 96.
    for (std::size_t at = 0; at < 16; ++at) {
      alignas(16) char buf[96] = {};
      // The filler is the very byte searched for. "NOEQUALS" at offset 4 has "=" in bytes 0 to 3
      // and again from byte 13 on, so a scan of whole blocks that did not mask what lies before
      // the start and after the NUL would wrongly split it.
      std::memset(buf, '=', sizeof buf);  // what lies before and after
      std::memcpy(buf + at, c.entry.data(), c.entry.size());
      // The filler has overwritten the zeros of the initializer, so the entry needs its own end;
      // without it the value would run on into the "=" bytes.
      buf[at + c.entry.size()] = '\0';
      const char* env[] = {buf + at, nullptr};
      const std::vector<in::Variable> v = in::variables(env);
      ASSERT_EQ(v.size(), 1u);
      EXPECT_EQ(v[0].name, c.name) << c.entry << " at " << at;
      EXPECT_EQ(v[0].value, c.value) << c.entry << " at " << at;
      EXPECT_EQ(v[0].bare, c.bare) << c.entry << " at " << at;
      // The value has to end exactly at the entry's NUL, even where it is empty. For a bare entry
      // that means an empty view placed at the end of the name, not one that points nowhere.
      EXPECT_EQ(v[0].value.data() + v[0].value.size(),
                buf + at + c.entry.size());
    }
  }
}

TEST(Fields, SplitAtAmpersandOnly) {
  EXPECT_TRUE(in::fields("").empty());
  // The "&&" yields an empty field of its own, so six fields come from five "&". The ";" does not
  // separate, which leaves "bad=%zz;c=d" as one field, and the second "=" of "x=%3c=y" stays in
  // the value.
  std::vector<in::Field> f = in::fields("a=1&a=2&&flag&x=%3c=y&bad=%zz;c=d");
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0].name, "a");
  EXPECT_EQ(f[1].value, "2");
  EXPECT_EQ(f[2].raw, "");
  // No value and an empty value are told apart: "" and "flag" have no "=", so their value is none,
  // while "flag=" would have an empty one.
  EXPECT_EQ(f[2].value, std::nullopt);
  EXPECT_EQ(f[3].name, "flag");
  EXPECT_EQ(f[3].value, std::nullopt);
  EXPECT_EQ(f[4].value, "%3c=y");
  EXPECT_FALSE(f[4].malformed);
  EXPECT_EQ(f[5].raw, "bad=%zz;c=d");
  EXPECT_TRUE(f[5].malformed);
}

TEST(Cookies, PairsAndNamelessCookies) {
  // Split at ";" this gives five pieces, of which the one holding a single space is skipped.
  // Spaces go from both sides of the "=" as well, so "b = x y " becomes "b" and "x y", with the
  // space inside the value kept.
  std::vector<in::Cookie> c = in::cookies(" a=1;destroyed ; ;b = x y ;c=");
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].name, "a");
  EXPECT_EQ(c[0].value, "1");
  // A cookie without "=" has its text in value and none for a name, the other way round from a
  // Field or a Variable, where such text is the name.
  EXPECT_EQ(c[1].name, std::nullopt);
  EXPECT_EQ(c[1].value, "destroyed");
  EXPECT_EQ(c[2].name, "b");
  EXPECT_EQ(c[2].value, "x y");
  EXPECT_EQ(c[3].name, "c");
  EXPECT_EQ(c[3].value, "");
  EXPECT_TRUE(in::cookies("").empty());
}

// The request of env and body, the body read from a file as from a server.
in::Request inspect(std::vector<const char*> env, std::string_view body = {}) {
  // The list is taken by value so that the null pointer which ends an environment can be added
  // here without changing the caller's list.
  env.push_back(nullptr);
  int fd = memfd_create("body", 0);
  EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  // Writing has left the file's offset at the end of the body; without going back to the start,
  // inspect() would read an empty body.
  lseek(fd, 0, SEEK_SET);
  // The Request's Variable pointers lead into its own variables vector. Returning r moves it or
  // builds it in place, and both keep the vector's elements where they are, so the pointers still
  // hold for the caller. The views lead into the strings of env, which the caller owns and must
  // keep.
  in::Request r = in::inspect(env.data(), fd);
  close(fd);
  return r;
}

// Throws for a name that is not in the table, so a misspelt name in a test fails it instead of
// passing on some other entry. The reference lies inside r and lasts no longer than r does.
const in::Meta& meta(const in::Request& r, std::string_view name) {
  for (const in::Meta& m : r.meta)
    if (m.name == name) return m;
  throw std::runtime_error("no such meta-variable");
}

TEST(Inspect, StatesAndVerdicts) {
  // Each row sets one variable and asks about the one in name, so "X=1" serves as an environment
  // that lacks it. An absent variable is invalid where it is required and has no verdict where it
  // is optional. Some depend on the rest of the request: CONTENT_LENGTH may be missing without a
  // body but not with "abc", and AUTH_TYPE and REMOTE_USER are each missed when the other is
  // there.
  const struct {
    const char* entry;  // the one variable set, besides a body when given
    std::string_view body;
    std::string_view name;
    in::State state;
    std::optional<bool> valid;
  } cases[] = {
      {"X=1", "", "GATEWAY_INTERFACE", in::State::absent, false},
      {"GATEWAY_INTERFACE=CGI/1.1", "", "GATEWAY_INTERFACE", in::State::present, true},
      {"GATEWAY_INTERFACE=CGI/1", "", "GATEWAY_INTERFACE", in::State::present, false},
      {"QUERY_STRING=", "", "QUERY_STRING", in::State::empty, std::nullopt},
      {"X=1", "", "QUERY_STRING", in::State::absent, false},
      {"CONTENT_LENGTH=", "", "CONTENT_LENGTH", in::State::empty, true},
      {"CONTENT_LENGTH=", "abc", "CONTENT_LENGTH", in::State::empty, false},
      {"X=1", "abc", "CONTENT_LENGTH", in::State::absent, false},
      {"X=1", "", "CONTENT_LENGTH", in::State::absent, std::nullopt},
      {"CONTENT_LENGTH=3", "abc", "CONTENT_LENGTH", in::State::present, true},
      {"CONTENT_LENGTH=-3", "", "CONTENT_LENGTH", in::State::present, false},
      {"CONTENT_TYPE=text/plain; q", "", "CONTENT_TYPE", in::State::present, false},
      {"CONTENT_TYPE=text/plain", "", "CONTENT_TYPE", in::State::present, true},
      {"CONTENT_TYPE=", "", "CONTENT_TYPE", in::State::empty, true},
      {"CONTENT_TYPE=", "abc", "CONTENT_TYPE", in::State::empty, false},
      {"X=1", "abc", "CONTENT_TYPE", in::State::absent, std::nullopt},
      {"REQUEST_METHOD=GET", "", "REQUEST_METHOD", in::State::present, true},
      {"REQUEST_METHOD=G(T", "", "REQUEST_METHOD", in::State::present, false},
      {"REQUEST_METHOD=", "", "REQUEST_METHOD", in::State::empty, false},
      {"REMOTE_ADDR=::1", "", "REMOTE_ADDR", in::State::present, true},
      {"REMOTE_ADDR=localhost", "", "REMOTE_ADDR", in::State::present, false},
      {"SERVER_PROTOCOL=INCLUDED", "", "SERVER_PROTOCOL", in::State::present, true},
      {"SERVER_PROTOCOL=HTTP/2", "", "SERVER_PROTOCOL", in::State::present, false},
      {"SERVER_PROTOCOL=HTTP/3", "", "SERVER_PROTOCOL", in::State::present, false},
      {"SERVER_PROTOCOL=HTTP/2.0", "", "SERVER_PROTOCOL", in::State::present, true},
      {"SERVER_PROTOCOL=HTTP/3.0", "", "SERVER_PROTOCOL", in::State::present, true},
      {"SERVER_PROTOCOL=HTTP/1.0", "", "SERVER_PROTOCOL", in::State::present, true},
      {"SERVER_PROTOCOL=SIP/2.0", "", "SERVER_PROTOCOL", in::State::present, true},
      {"SERVER_PROTOCOL=GOPHER", "", "SERVER_PROTOCOL", in::State::present, true},
      {"SERVER_PROTOCOL=SIP/2", "", "SERVER_PROTOCOL", in::State::present, false},
      {"SERVER_PROTOCOL=HTTP/1.1 ", "", "SERVER_PROTOCOL", in::State::present, false},
      {"SERVER_PROTOCOL=HTTP/", "", "SERVER_PROTOCOL", in::State::present, false},
      {"SERVER_PROTOCOL=", "", "SERVER_PROTOCOL", in::State::empty, false},
      {"SCRIPT_NAME=", "", "SCRIPT_NAME", in::State::empty, true},
      {"SCRIPT_NAME=x.cgi", "", "SCRIPT_NAME", in::State::present, false},
      {"PATH_INFO=/a/b", "", "PATH_INFO", in::State::present, true},
      {"X=1", "", "PATH_INFO", in::State::absent, std::nullopt},
      {"SERVER_PORT=80a", "", "SERVER_PORT", in::State::present, false},
      {"SERVER_NAME=", "", "SERVER_NAME", in::State::empty, false},
      {"SERVER_NAME=host", "", "SERVER_NAME", in::State::present, std::nullopt},
      {"REMOTE_USER=ann", "", "AUTH_TYPE", in::State::absent, false},
      {"AUTH_TYPE=Basic", "", "REMOTE_USER", in::State::absent, false},
      {"X=1", "", "REMOTE_USER", in::State::absent, std::nullopt},
      {"X=1", "", "REMOTE_HOST", in::State::absent, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + std::string(c.name));
    in::Request r = inspect({c.entry}, c.body);
    const in::Meta& m = meta(r, c.name);
    EXPECT_EQ(m.state, c.state);
    EXPECT_EQ(m.valid, c.valid);
    // The comparison holds only when a verdict exists and is false; a valid of none does not equal
    // false. So a reason is demanded for each invalid value, and not for those without a verdict.
    if (m.valid == false) {
      EXPECT_NE(m.reason, "");
    }
  }
}

// SERVER_PROTOCOL says what its form makes of each HTTP/2 and HTTP/3
// spelling; HTTP/1.1 needs no word.
TEST(Inspect, ProtocolReasons) {
  // A reason does not always mean an invalid value: HTTP/2.0 and SIP/2.0 pass in the table of
  // verdicts above and still have something said of them here.
  const struct {
    const char* entry;
    std::string_view reason;  // the start of it; empty: none
  } cases[] = {
      {"SERVER_PROTOCOL=HTTP/1.1", ""},
      {"SERVER_PROTOCOL=INCLUDED", ""},
      {"SERVER_PROTOCOL=HTTP/2.0", "HTTP/2 and HTTP/3 have no minor version"},
      {"SERVER_PROTOCOL=HTTP/3.0", "HTTP/2 and HTTP/3 have no minor version"},
      {"SERVER_PROTOCOL=HTTP/2", "A version without its minor number"},
      {"SERVER_PROTOCOL=HTTP/3", "A version without its minor number"},
      {"SERVER_PROTOCOL=SIP/2.0", "Not HTTP/ and a version"},
      {"SERVER_PROTOCOL=HTTP 1.1", "Neither"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The Request is a temporary that is gone at the end of this statement, so the reason is
    // copied out of it and not held by reference.
    const std::string reason = meta(inspect({c.entry}), "SERVER_PROTOCOL").reason;
    // Every string starts with the empty string, so a row that expects no reason needs its own
    // comparison; starts_with() would pass it whatever the reason said.
    if (c.reason.empty())
      EXPECT_EQ(reason, "");
    else
      EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
  }
}

// The array has an entry for each known variable even when the environment lacks it, with state
// absent and a null variable. The throw is therefore for a wrong name, not for an absent variable.
const in::Told& told(const in::Request& r, std::string_view name) {
  for (const in::Told& t : r.connection.told)
    if (t.name == name) return t;
  throw std::runtime_error("no such connection variable");
}

// Each connection variable's verdict on the forms that servers give it.
TEST(Connection, Verdicts) {
  // The verdict and the reason are independent. TLSv1.1 is a valid value that still gets a remark,
  // "TLS1.3" has a form not known and so gets no verdict but a remark, and "TLS 1.3" is invalid.
  // For SSL_TLS_SNI, addresses, a final dot, an empty label, a label starting with "-" and an
  // underscore are all refused.
  const struct {
    const char* entry;
    std::string_view name;
    in::State state;
    std::optional<bool> valid;
    bool reason;  // whether there is something else to know
  } cases[] = {
      {"X=1", "HTTPS", in::State::absent, std::nullopt, false},
      {"HTTPS=on", "HTTPS", in::State::present, true, false},
      {"HTTPS=ON", "HTTPS", in::State::present, true, false},
      {"HTTPS=off", "HTTPS", in::State::present, true, false},
      {"HTTPS=", "HTTPS", in::State::empty, true, true},
      {"HTTPS=1", "HTTPS", in::State::present, false, true},
      {"REQUEST_SCHEME=https", "REQUEST_SCHEME", in::State::present, true, false},
      {"REQUEST_SCHEME=HTTP", "REQUEST_SCHEME", in::State::present, true, false},
      {"REQUEST_SCHEME=ftp", "REQUEST_SCHEME", in::State::present, false, true},
      {"REQUEST_SCHEME=", "REQUEST_SCHEME", in::State::empty, false, true},
      {"SSL_PROTOCOL=TLSv1.3", "SSL_PROTOCOL", in::State::present, true, false},
      {"SSL_PROTOCOL=TLSv1.2", "SSL_PROTOCOL", in::State::present, true, false},
      {"SSL_PROTOCOL=TLSv1.1", "SSL_PROTOCOL", in::State::present, true, true},
      {"SSL_PROTOCOL=TLSv1", "SSL_PROTOCOL", in::State::present, true, true},
      {"SSL_PROTOCOL=SSLv3", "SSL_PROTOCOL", in::State::present, true, true},
      {"SSL_PROTOCOL=TLS1.3", "SSL_PROTOCOL", in::State::present, std::nullopt, true},
      {"SSL_PROTOCOL=TLS 1.3", "SSL_PROTOCOL", in::State::present, false, true},
      {"SSL_PROTOCOL=", "SSL_PROTOCOL", in::State::empty, false, true},
      {"SSL_CIPHER=TLS_AES_256_GCM_SHA384", "SSL_CIPHER", in::State::present, true, false},
      {"SSL_CIPHER=ECDHE-RSA-AES256-GCM-SHA384", "SSL_CIPHER", in::State::present, true, false},
      {"SSL_CIPHER=AES 256", "SSL_CIPHER", in::State::present, false, true},
      {"SSL_CIPHER=", "SSL_CIPHER", in::State::empty, false, true},
      {"SSL_TLS_SNI=localhost", "SSL_TLS_SNI", in::State::present, true, false},
      {"SSL_TLS_SNI=www.example-1.org", "SSL_TLS_SNI", in::State::present, true, false},
      {"SSL_TLS_SNI=xn--bcher-kva.example", "SSL_TLS_SNI", in::State::present, true, false},
      {"SSL_TLS_SNI=127.0.0.1", "SSL_TLS_SNI", in::State::present, false, true},
      {"SSL_TLS_SNI=::1", "SSL_TLS_SNI", in::State::present, false, true},
      {"SSL_TLS_SNI=example.org.", "SSL_TLS_SNI", in::State::present, false, true},
      {"SSL_TLS_SNI=-a.example", "SSL_TLS_SNI", in::State::present, false, true},
      {"SSL_TLS_SNI=a..example", "SSL_TLS_SNI", in::State::present, false, true},
      {"SSL_TLS_SNI=a_b.example", "SSL_TLS_SNI", in::State::present, false, true},
      {"SSL_TLS_SNI=", "SSL_TLS_SNI", in::State::empty, false, true},
      {"SSL_CLIENT_VERIFY=NONE", "SSL_CLIENT_VERIFY", in::State::present, true, false},
      {"SSL_CLIENT_VERIFY=SUCCESS", "SSL_CLIENT_VERIFY", in::State::present, true, false},
      {"SSL_CLIENT_VERIFY=GENEROUS", "SSL_CLIENT_VERIFY", in::State::present, true, false},
      {"SSL_CLIENT_VERIFY=FAILED:certificate has expired", "SSL_CLIENT_VERIFY",
       in::State::present, true, false},
      {"SSL_CLIENT_VERIFY=success", "SSL_CLIENT_VERIFY", in::State::present, false, true},
      {"SSL_CLIENT_CERT=-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
       "SSL_CLIENT_CERT", in::State::present, true, false},
      {"SSL_CLIENT_CERT=-----BEGIN%20CERTIFICATE-----%0AMIIB", "SSL_CLIENT_CERT",
       in::State::present, true, true},
      {"SSL_CLIENT_CERT=", "SSL_CLIENT_CERT", in::State::empty, true, false},
      {"SSL_CLIENT_CERT=MIIB", "SSL_CLIENT_CERT", in::State::present, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const in::Request r = inspect({c.entry});
    const in::Told& t = told(r, c.name);
    EXPECT_EQ(t.state, c.state);
    EXPECT_EQ(t.valid, c.valid);
    // Only the presence of a reason is compared, so its wording may change freely; a failure
    // prints the text.
    EXPECT_EQ(!t.reason.empty(), c.reason) << t.reason;
  }
}

// The scheme as the page can tell it, whether a client certificate came,
// and where the variables disagree.
TEST(Connection, SchemeCertificateAndNotes) {
  // HTTPS set to "on" wins over REQUEST_SCHEME; when it is "off" or empty, REQUEST_SCHEME decides,
  // and a conflict between them costs one note. An SSL_ variable without a scheme of https adds a
  // note but does not change the scheme. A recognised SSL_CLIENT_VERIFY goes before
  // SSL_CLIENT_CERT: NONE beside a certificate gives "none", while "?" is not recognised and the
  // certificate then gives "came".
  const struct {
    std::vector<const char*> env;
    std::string_view scheme, from, certificate;
    std::size_t notes;
  } cases[] = {
      {{}, "http", "", "", 0},
      {{"HTTPS=on"}, "https", "HTTPS", "", 0},
      {{"HTTPS=On", "REQUEST_SCHEME=https"}, "https", "HTTPS", "", 0},
      {{"REQUEST_SCHEME=https"}, "https", "REQUEST_SCHEME", "", 0},
      {{"REQUEST_SCHEME=http"}, "http", "REQUEST_SCHEME", "", 0},
      {{"HTTPS=off", "REQUEST_SCHEME=http"}, "http", "REQUEST_SCHEME", "", 0},
      {{"HTTPS=on", "REQUEST_SCHEME=http"}, "https", "HTTPS", "", 1},
      {{"HTTPS=off", "REQUEST_SCHEME=https"}, "https", "REQUEST_SCHEME", "", 1},
      {{"HTTPS=", "REQUEST_SCHEME=https"}, "https", "REQUEST_SCHEME", "", 1},
      {{"REQUEST_SCHEME=ftp"}, "http", "", "", 0},
      {{"SSL_PROTOCOL=TLSv1.3"}, "http", "", "", 1},
      {{"REQUEST_SCHEME=http", "SSL_CIPHER=x"}, "http", "REQUEST_SCHEME", "", 1},
      {{"HTTPS=on", "SSL_CLIENT_VERIFY=NONE"}, "https", "HTTPS", "none", 0},
      {{"HTTPS=on", "SSL_CLIENT_VERIFY=SUCCESS"}, "https", "HTTPS", "verified", 0},
      {{"HTTPS=on", "SSL_CLIENT_VERIFY=GENEROUS"}, "https", "HTTPS", "unverified", 0},
      {{"HTTPS=on", "SSL_CLIENT_VERIFY=FAILED:x"}, "https", "HTTPS", "failed", 0},
      {{"HTTPS=on", "SSL_CLIENT_CERT="}, "https", "HTTPS", "none", 0},
      {{"HTTPS=on", "SSL_CLIENT_CERT=-----BEGIN"}, "https", "HTTPS", "came", 0},
      {{"HTTPS=on", "SSL_CLIENT_VERIFY=?", "SSL_CLIENT_CERT=x"}, "https", "HTTPS",
       "came", 0},
      {{"HTTPS=on", "SSL_CLIENT_VERIFY=NONE", "SSL_CLIENT_CERT=x"}, "https",
       "HTTPS", "none", 0},
  };
  for (const auto& c : cases) {
    // A row may hold several variables or none, so they are joined into one line that tells which
    // row failed.
    std::string trace;
    for (const char* e : c.env) trace += std::string(e) + " ";
    SCOPED_TRACE(trace);
    const in::Request r = inspect(c.env);
    EXPECT_EQ(r.connection.scheme, c.scheme);
    EXPECT_EQ(r.connection.scheme_from, c.from);
    EXPECT_EQ(r.connection.certificate, c.certificate);
    EXPECT_EQ(r.connection.notes.size(), c.notes);
  }
}

// The connection's variables are the server's own: they stay in other,
// with what the known ones mean, and the first of a name is the one read.
TEST(Connection, FoundByTheScan) {
  const in::Request r = inspect({
      "HTTPS=on", "SSL_SESSION_ID=ab12", "HTTPS=off", "SSL_SERVER_S_DN_CN=localhost",
      "H2_STREAM_ID=1", "SSL_MADE_UP=1", "HTTP_HTTPS=on", "REQUEST_SCHEME=https",
  });
  // HTTPS stands twice, "on" and then "off"; taking the last would turn the scheme's source
  // around. Both copies still appear in the list of other variables below.
  EXPECT_EQ(told(r, "HTTPS").variable->value, "on");
  EXPECT_EQ(told(r, "REQUEST_SCHEME").variable->value, "https");
  // names takes every variable in other, and known only those that come with a meaning. The two
  // lists expected below differ by SSL_MADE_UP alone, which is listed but not explained.
  std::vector<std::string> names, known;
  for (const in::Other& o : r.other) {
    names.push_back(std::string(o.variable->name));
    if (!o.meaning.empty()) known.push_back(std::string(o.variable->name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "HTTPS", "SSL_SESSION_ID", "HTTPS", "SSL_SERVER_S_DN_CN",
                       "H2_STREAM_ID", "SSL_MADE_UP", "REQUEST_SCHEME"}));
  EXPECT_EQ(known, (std::vector<std::string>{
                       "HTTPS", "SSL_SESSION_ID", "HTTPS", "SSL_SERVER_S_DN_CN",
                       "H2_STREAM_ID", "REQUEST_SCHEME"}));
  ASSERT_EQ(r.headers.size(), 1u);  // HTTP_HTTPS is a request header's
}

TEST(Inspect, HeadersOtherAndClient) {
  in::Request r = inspect({
      "HTTP_X_FORWARDED_FOR=203.0.113.7, 10.0.0.1",
      "QUERY_STRING=a=1",
      "REMOTE_PORT=5555",
      "HTTP_USER_AGENT=curl",
      "QUERY_STRING=second",
      "HTTP_PROXY=http://evil",
      "HTTP_FORWARDED=for=\"[2001:db8::1]:4711\";proto=https, by=x, For=192.0.2.60",
      "HTTP_X_REAL_IP= 198.51.100.9 ",
      "HTTP_COOKIE=username=Ann; destroyed",
      "REMOTE_ADDR=127.0.0.1",
      "NOEQUALS",
      "CONTENT_LENGTH",
      "CONTENT_LENGTH=0",
  });
  std::vector<std::string> names;
  for (const in::Header& h : r.headers) names.push_back(h.name);
  // Names are rebuilt from the variable by capitalising each word, so HTTP_X_REAL_IP gives
  // "X-Real-Ip" here, while the chain of addresses below calls the same header "X-Real-IP".
  EXPECT_EQ(names, (std::vector<std::string>{"X-Forwarded-For", "User-Agent",
                                             "Proxy", "Forwarded", "X-Real-Ip",
                                             "Cookie"}));
  EXPECT_TRUE(r.headers[2].proxy);
  EXPECT_FALSE(r.headers[1].proxy);

  EXPECT_EQ(r.query, "a=1");  // the first, as getenv reads it
  // The bare CONTENT_LENGTH stands first, but an entry without "=" cannot supply a value, so the
  // later "CONTENT_LENGTH=0" is the one used.
  EXPECT_EQ(meta(r, "CONTENT_LENGTH").variable->value, "0");
  // The four are REMOTE_PORT, the second QUERY_STRING, NOEQUALS and the bare CONTENT_LENGTH. A
  // repeated or bare entry is moved here, with a meaning, instead of being lost.
  ASSERT_EQ(r.other.size(), 4u);
  EXPECT_EQ(r.other[0].variable->name, "REMOTE_PORT");
  EXPECT_NE(r.other[0].meaning, "");
  EXPECT_EQ(r.other[1].variable->value, "second");
  EXPECT_NE(r.other[1].meaning, "");
  EXPECT_EQ(r.other[2].variable->name, "NOEQUALS");
  EXPECT_NE(r.other[2].meaning, "");
  EXPECT_EQ(r.other[3].variable->name, "CONTENT_LENGTH");

  EXPECT_TRUE(r.session_ended);
  ASSERT_EQ(r.cookies.size(), 2u);
  EXPECT_EQ(r.client.address, "127.0.0.1");
  EXPECT_EQ(r.client.port, "5555");
  std::vector<std::string> chain;
  for (const in::Forward& f : r.client.forwarded)
    chain.push_back(std::string(f.header) + " " + f.address);
  // The "Forwarded" value shows several rules at once: the quotes are removed but the brackets and
  // port are kept, the element "by=x" claims no client and adds nothing, and "For" matches
  // whatever its case. The spaces around the X-Real-IP address are dropped.
  EXPECT_EQ(chain, (std::vector<std::string>{
                       "X-Forwarded-For 203.0.113.7", "X-Forwarded-For 10.0.0.1",
                       "Forwarded [2001:db8::1]:4711", "Forwarded 192.0.2.60",
                       "X-Real-IP 198.51.100.9"}));
}

// A name is a meta-variable's, or a known one of the server's, only when
// every byte matches: these differ from one in a single byte, at its
// start, its middle or its end.
TEST(Inspect, NamesMatchByteForByte) {
  in::Request r = inspect({
      "GATEWAY_XNTERFACE=CGI/1.1", "GATEWAY_INTERFACx=CGI/1.1",
      "XATEWAY_INTERFACE=CGI/1.1", "REMOTE_ADDX=127.0.0.1",
      "SERVER_PORTS=80", "AUTH_TYPx=Basic", "REQUEST_URX=/", "PATX=/bin",
      "CONTEXT_DOCUMENT_ROOx=/srv", "GATEWAY_INTERFACE=CGI/1.1",
      "PATH=/bin", "CONTEXT_DOCUMENT_ROOT=/srv"});
  // Index 9 is the first entry spelt exactly right. Comparing addresses proves that it was chosen,
  // since the three misspelt ones before it have the same value, "CGI/1.1".
  EXPECT_EQ(meta(r, "GATEWAY_INTERFACE").variable, &r.variables[9]);
  EXPECT_EQ(meta(r, "REMOTE_ADDR").variable, nullptr);
  EXPECT_EQ(meta(r, "SERVER_PORT").variable, nullptr);
  EXPECT_EQ(meta(r, "AUTH_TYPE").variable, nullptr);
  // Twelve entries less the one real meta-variable. The first nine are the misspelt ones, at the
  // same index in both lists; after them, other lags variables by one, so PATH is 9 here and 10
  // there.
  ASSERT_EQ(r.other.size(), 11u);
  for (std::size_t k = 0; k < 9; ++k) {
    EXPECT_EQ(r.other[k].variable, &r.variables[k]);
    EXPECT_EQ(r.other[k].meaning, "") << r.other[k].variable->name;
  }
  EXPECT_NE(r.other[9].meaning, "");   // PATH
  EXPECT_NE(r.other[10].meaning, "");  // CONTEXT_DOCUMENT_ROOT
}

TEST(Inspect, BodyKeptCountedAndChecked) {
  // More than is shown, with a character cut by the limit of what is kept.
  std::string big(in::kShown - 1, 'a');
  // The limit of kShown, 65536 bytes, falls between the two bytes of this character. The lone
  // first byte is dropped, so 65535 bytes are shown and the body still counts as text.
  big += "\xc3\xa9";
  big += std::string(100, 'b');
  const std::string length = "CONTENT_LENGTH=" + std::to_string(big.size());
  in::Request r = inspect({length.c_str()}, big);
  EXPECT_EQ(r.body.length, big.size());
  EXPECT_TRUE(r.body.truncated);
  EXPECT_TRUE(r.body.text);
  EXPECT_EQ(r.body.shown, std::string(in::kShown - 1, 'a'));

  // The read stops at CONTENT_LENGTH, and a body of another length is
  // noted, with the length as it was sent, however large.
  r = inspect({"CONTENT_LENGTH=3"}, "abcdef");
  EXPECT_EQ(r.body.shown, "abc");
  // Leading zeros are dropped before digits are counted, so the long row of zeros before a 3 is
  // simply 3, and "000" keeps one zero and asks for no bytes. 18446744073709551615 is the largest
  // 64-bit count and gets the plain note; one more gets the note on what can be counted, with its
  // digits still shown. Past kDigits digits, only their number is told. "3a" is no number, so the
  // input is read to its end.
  const struct {
    const char* entry;
    std::optional<std::string_view> content_length;
    std::string_view note;  // empty: none
  } lengths[] = {
      {"CONTENT_LENGTH=3", "3", ""},
      {"CONTENT_LENGTH=0003", "3", ""},
      {"CONTENT_LENGTH=10", "10",
       "CONTENT_LENGTH announced 10 bytes, but the body ended after 3."},
      {"CONTENT_LENGTH=000", "0", ""},
      {"CONTENT_LENGTH=18446744073709551615", "18446744073709551615",
       "CONTENT_LENGTH announced 18446744073709551615 bytes, but the body "
       "ended after 3."},
      {"CONTENT_LENGTH=018446744073709551616", "18446744073709551616",
       "CONTENT_LENGTH announced 18446744073709551616 bytes, past what can be "
       "counted (18446744073709551615 at most); the body ended after 3."},
      {"CONTENT_LENGTH=99999999999999999999999", "99999999999999999999999",
       "CONTENT_LENGTH announced 99999999999999999999999 bytes, past what can "
       "be counted (18446744073709551615 at most); the body ended after 3."},
      {"CONTENT_LENGTH=00000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000003",
       "3", ""},
      {"CONTENT_LENGTH=1000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000",
       std::nullopt,
       "CONTENT_LENGTH announced a number of 125 digits, past what can be "
       "counted (18446744073709551615 at most); the body ended after 3."},
      {"CONTENT_LENGTH=3a", std::nullopt,
       "No length came with the body: it was read to the end of the input."},
  };
  for (const auto& c : lengths) {
    SCOPED_TRACE(c.entry);
    r = inspect({c.entry}, "abc");
    EXPECT_EQ(r.body.content_length, c.content_length);
    // The whole list is compared, so a row expects exactly its one note or none at all.
    EXPECT_EQ(r.body.notes,
              c.note.empty() ? std::vector<std::string>{}
                             : std::vector<std::string>{std::string(c.note)});
  }
  r = inspect({"CONTENT_LENGTH=10"}, "abc");
  // The verdict on CONTENT_LENGTH needs the number of bytes that arrived, so it can only be
  // settled once the body has been read.
  EXPECT_EQ(meta(r, "CONTENT_LENGTH").reason, "3 bytes arrived.");

  r = inspect({}, "x\0\xff"sv);
  // The body has a NUL in it, and the sv suffix keeps all three bytes where a plain literal would
  // end at "x". Bytes that are not text are still kept as they came.
  EXPECT_FALSE(r.body.text);
  EXPECT_EQ(r.body.shown, "x\0\xff"sv);

  r = inspect({"CONTENT_TYPE=application/x-www-form-urlencoded"}, "a=1");
  EXPECT_EQ(r.body.kind, in::Body::Kind::form);
  r = inspect({"CONTENT_TYPE=multipart/form-data"}, "--x\r\n\r\n\r\n--x--");
  // A multipart type alone is not enough: without a boundary, or with one that the body does not
  // contain, the body falls back to plain and the first note says why.
  EXPECT_EQ(r.body.kind, in::Body::Kind::plain);
  EXPECT_NE(r.body.notes[0].find("without a boundary"), std::string::npos);
  r = inspect({"CONTENT_TYPE=multipart/form-data; boundary=y"}, "--x\r\n\r\n\r\n--x--");
  EXPECT_EQ(r.body.kind, in::Body::Kind::plain);
  EXPECT_NE(r.body.notes[0].find("does not occur"), std::string::npos);
  r = inspect({"CONTENT_TYPE=multipart/form-data; boundary=x"}, "--x\r\n\r\n\xff\r\n--x--");
  EXPECT_EQ(r.body.kind, in::Body::Kind::multipart);
  ASSERT_EQ(r.body.parts.size(), 1u);
  // The part holds the single byte FF, which is not UTF-8; each part has its own verdict, apart
  // from the one on the whole body.
  EXPECT_FALSE(r.body.parts[0].text);
}

// A body of known length that arrives in pieces, as through a pipe from a
// server that writes it as it comes, is read whole, and a multipart body
// is taken apart across the pieces.
TEST(Inspect, BodyInPieces) {
  const std::string body =
      "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--x--";
  const std::string length = "CONTENT_LENGTH=" + std::to_string(body.size());
  const char* env[] = {length.c_str(), "CONTENT_TYPE=multipart/form-data; boundary=x",
                       nullptr};
  // The breaks are at awkward places: after the first "-" of the opening boundary, after "Cont" in
  // the header's name, and after the "--" of the closing boundary, with "x--" still to come.
  for (std::size_t first : {std::size_t{1}, std::size_t{9}, body.size() - 3}) {
    SCOPED_TRACE(first);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Nobody reads the pipe yet, but so short a piece fits in its buffer and the write does not
    // block.
    ASSERT_EQ(write(p[1], body.data(), first), static_cast<ssize_t>(first));
    // The rest later, so that the first read takes the first piece alone.
    std::thread rest([&] {
      usleep(20'000);
      EXPECT_EQ(write(p[1], body.data() + first, body.size() - first),
                static_cast<ssize_t>(body.size() - first));
      // Closing the write end gives the reader an end of input, so a read beyond the announced
      // length would return instead of waiting forever.
      close(p[1]);
    });
    const in::Request r = in::inspect(env, p[0]);
    // The thread uses p, first and body by reference, so it must be finished before the pipe's
    // other end is closed and this round's variables go away.
    rest.join();
    close(p[0]);
    EXPECT_EQ(r.body.length, body.size());
    EXPECT_EQ(r.body.shown, body);
    // No note means that the announced length matched what was read over both pieces and that the
    // boundary was found.
    EXPECT_TRUE(r.body.notes.empty());
    EXPECT_EQ(r.body.kind, in::Body::Kind::multipart);
    ASSERT_EQ(r.body.parts.size(), 1u);
    EXPECT_EQ(r.body.parts[0].name, "a");
    EXPECT_EQ(r.body.parts[0].start, "value");
  }
}

// Each list shows at most its number of rows and counts the others: here
// one more of each, of a few bytes.
TEST(Bounds, AtMostAFixedNumberOfRows) {
  auto times = [](std::string_view s, std::size_t n) {
    std::string out;
    while (n--) out += s;
    return out;
  };
  // Separators alone make rows: 500 "&" stand between 501 empty fields. In the other two lists the
  // final ";" or "," is followed by nothing and adds no row, so they are repeated once more than
  // the limit.
  std::vector<std::string> entries = {
      "QUERY_STRING=" + std::string(in::kQueryRows, '&'),
      "HTTP_COOKIE=" + times("c=1;", in::kCookieRows + 1),
      "HTTP_X_FORWARDED_FOR=" + times("a,", in::kForwardRows + 1),
  };
  for (std::size_t k = 0; k <= in::kHeaderRows; ++k)
    entries.push_back("HTTP_X_" + std::to_string(k) + "=1");
  for (std::size_t k = 0; k <= in::kOtherRows; ++k)
    entries.push_back("X_" + std::to_string(k) + "=1");
  entries.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
  std::vector<const char*> env;
  // The pointers are taken only after entries is complete: as it grows the strings move, and a
  // short string keeps its characters inside itself, so a pointer taken earlier could be left
  // dangling.
  for (const std::string& e : entries) env.push_back(e.c_str());
  in::Request r = inspect(env, std::string(in::kFormRows, '&'));
  EXPECT_EQ(r.query_fields.size(), in::kQueryRows);
  EXPECT_EQ(r.query_fields_left_out, 1u);
  EXPECT_EQ(r.cookies.size(), in::kCookieRows);
  EXPECT_EQ(r.cookies_left_out, 1u);
  EXPECT_EQ(r.client.forwarded.size(), in::kForwardRows);
  EXPECT_EQ(r.client.forwarded_left_out, 1u);
  EXPECT_EQ(r.headers.size(), in::kHeaderRows);
  // The loop makes 201 headers, from 0 to kHeaderRows inclusive, and the two named make 203, three
  // more than the 200 shown.
  EXPECT_EQ(r.headers_left_out, 3u);  // and Cookie and X-Forwarded-For
  EXPECT_EQ(r.other.size(), in::kOtherRows);
  EXPECT_EQ(r.other_left_out, 1u);
  EXPECT_EQ(r.body.form.size(), in::kFormRows);
  EXPECT_EQ(r.body.form_left_out, 1u);
  // The values are short enough to be shown whole, so the counts above come from the limits on
  // rows and not from a section's share of bytes.
  EXPECT_EQ(r.query_cut, 0u);
  EXPECT_EQ(r.cookie_header_cut, 0u);
}

// The largest requests that browsers and servers make are shown whole:
// 50 headers of 200 bytes and a Cookie header of 180 cookies, a query of
// 400 fields, and a form of 1,000 fields filling the 64 KiB that are shown.
TEST(Bounds, RealRequestsAreNotCut) {
  std::vector<std::string> entries;
  for (int k = 0; k < 50; ++k)
    entries.push_back("HTTP_X_HEADER_" + std::to_string(k) + "=" +
                      std::string(200, 'v'));
  std::string cookie = "HTTP_COOKIE=";
  // The quotes make each cookie cost more on a page than its length, as each is written as an
  // entity. The space after the last ";" is an empty pair, so 180 are counted below.
  for (int k = 0; k < 180; ++k)
    cookie += "session_" + std::to_string(k) + "=a%20b\"c\"; ";
  entries.push_back(cookie);
  std::string query = "QUERY_STRING=";
  for (int k = 0; k < 400; ++k) query += "field" + std::to_string(k) + "=v+%C3%A9&";
  entries.push_back(query);
  // 13 is the length of "QUERY_STRING=", so the URI repeats the query alone. This puts a second
  // large value into the request, among the server's own variables.
  entries.push_back("REQUEST_URI=/cgi-bin/C/request-page.cgi?" + query.substr(13));
  entries.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
  std::string body;
  for (int k = 0; k < 1000; ++k) {
    if (k > 0) body += '&';
    body += 'n';
    body += std::to_string(k);
    body += '=';
    body.append(50, 'x');
    body += "+%22q%22";
  }
  // The fields come to 63889 bytes, and the padding adds 1646 of "z" to the last value. With no
  // "&" among them the number of fields stays 1000, and one byte under kShown keeps the body from
  // being truncated.
  body.resize(in::kShown - 1, 'z');
  std::vector<const char*> env;
  for (const std::string& e : entries) env.push_back(e.c_str());
  in::Request r = inspect(env, body);
  EXPECT_EQ(r.headers_left_out, 0u);
  EXPECT_EQ(r.other_left_out, 0u);
  EXPECT_EQ(r.query_cut, 0u);
  EXPECT_EQ(r.query_fields_left_out, 0u);
  EXPECT_EQ(r.cookie_header_cut, 0u);
  EXPECT_EQ(r.cookies.size(), 180u);
  EXPECT_EQ(r.cookies_left_out, 0u);
  for (const in::Meta& m : r.meta) EXPECT_EQ(m.cut, 0u) << m.name;
  EXPECT_FALSE(r.body.truncated);
  EXPECT_EQ(r.body.shown.size(), in::kShown - 1);
  EXPECT_EQ(r.body.form.size(), 1000u);
  EXPECT_EQ(r.body.form_left_out, 0u);
}

// A value too large is cut at a character's boundary, and one such value
// does not crowd out the others of its section.
TEST(Bounds, ValuesCutAtACharacter) {
  // 60000 characters of two bytes each make 120000 bytes, so a correct cut leaves an even number
  // of bytes, which is what the checks on the remainder below look for.
  std::string e_acute;
  for (int k = 0; k < 60000; ++k) e_acute += "\xc3\xa9";
  const std::string query = "QUERY_STRING=" + e_acute;
  // A quote is written as an entity, so this value costs several times its length and competes
  // with the query for the same section's share.
  const std::string auth = "AUTH_TYPE=" + std::string(120000, '"');
  in::Request r =
      inspect({auth.c_str(), query.c_str(), "REQUEST_METHOD=GET", "REMOTE_ADDR=::1"});
  const in::Meta& q = meta(r, "QUERY_STRING");
  ASSERT_GT(q.cut, 0u);
  EXPECT_EQ(q.shown()->size() % 2, 0u);
  EXPECT_EQ(q.shown()->size() + q.cut, e_acute.size());
  // Both large values must be cut, yet a good piece of the query remains although AUTH_TYPE stands
  // before it among the meta-variables.
  EXPECT_GT(q.shown()->size(), 1000u);
  ASSERT_GT(r.query_cut, 0u);
  // The query has a section of its own besides its row among the meta-variables, so query_cut is
  // counted apart from q.cut and need not equal it.
  EXPECT_EQ((e_acute.size() - r.query_cut) % 2, 0u);
  EXPECT_GT(meta(r, "AUTH_TYPE").cut, 0u);
  EXPECT_EQ(meta(r, "REQUEST_METHOD").cut, 0u);
  EXPECT_EQ(meta(r, "REMOTE_ADDR").cut, 0u);
  EXPECT_EQ(r.client.address, "::1");

  // The body, shown as text, is cut at a character too.
  r = inspect({}, e_acute.substr(0, 30000) + std::string(40000, '\x01'));
  // 70000 bytes arrive, more than kShown, and the 40000 control bytes cost more on a page than
  // they take here. A control byte such as 01 is still UTF-8, so text stays true, and the 30000
  // bytes of whole characters before them have to survive the cut.
  EXPECT_TRUE(r.body.truncated);
  EXPECT_TRUE(r.body.text);
  EXPECT_LT(r.body.shown.size(), 70000u);
  EXPECT_EQ(r.body.shown.substr(0, 30000), e_acute.substr(0, 30000));
}

}  // namespace
