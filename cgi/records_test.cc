/*
 * Builds streams of FastCGI records as strings, runs them through Reader and compares the outcome
 * as a short string of steps such as "..RBE". rec() frames one record, pair() encodes one
 * parameter, and begin() and request() chain these into the start of a request or a whole one.
 * feed() cuts a stream back into records and gathers what the reader reports for each. It does not
 * call end(), so a request stays in hand after its E until a test ends it or its Reader is
 * destroyed; several expected steps rest on that.
 */
#include "cgi/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fcgi = cgi::fastcgi;
using Reader = fcgi::Reader;

// The type and version are plain ints so that a test can send values a server must not, such as
// type 99 or version 2. The content must fit the 16-bit length field and pad must fit one byte,
// since the casts below keep only the low bits.
std::string rec(int type, int id, std::string_view content = {}, int pad = 0,
                int version = 1) {
  // The id and the content length go high byte first: id 0x1234 becomes 0x12, 0x34. The last byte
  // of the header is reserved.
  std::string r = {static_cast<char>(version),
                   static_cast<char>(type),
                   static_cast<char>(id >> 8),
                   static_cast<char>(id),
                   static_cast<char>(content.size() >> 8),
                   static_cast<char>(content.size()),
                   static_cast<char>(pad),
                   '\0'};
  r += content;
  // The filler is not zero, so padding mistaken for content would show in the compared environment
  // or body.
  r.append(static_cast<std::size_t>(pad), '\xAA');
  return r;
}

// Encodes a name or value length: one byte below 128, otherwise four bytes, high byte first, with
// the top bit set to mark the long form. So 5 gives 05 and 200 gives 80 00 00 C8.
std::string length(std::size_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  return {static_cast<char>(n >> 24 | 0x80), static_cast<char>(n >> 16),
          static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Both lengths come before both strings: pair("A", "1") is the four bytes 01 01 'A' '1'.
std::string pair(std::string_view name, std::string_view value) {
  return length(name.size()) + length(value.size()) + std::string(name) +
         std::string(value);
}

// Role 1 is the responder, and bit 0 of flags asks to keep the connection. The five bytes of the
// body not listed are zeroed by the initializer.
std::string begin(int id = 1, int flags = 0, int role = 1) {
  const char body[8] = {static_cast<char>(role >> 8), static_cast<char>(role),
                        static_cast<char>(flags)};
  // The size is given explicitly because the body holds NUL bytes, at which a view made from the
  // pointer alone would stop.
  return rec(fcgi::kBeginRequest, id, {body, sizeof body});
}

// A whole request: its parameters in one record, its body in another.
std::string request(std::string_view params, std::string_view body = {},
                    int id = 1, int flags = 0) {
  std::string r = begin(id, flags);
  // Empty content gets no record of its own: an empty PARAMS record ends the stream, so the
  // closing one after it would come too late and be malformed. The same holds for STDIN below.
  if (!params.empty()) r += rec(fcgi::kParams, id, params);
  r += rec(fcgi::kParams, id);
  if (!body.empty()) r += rec(fcgi::kStdin, id, body);
  return r + rec(fcgi::kStdin, id);
}

char letter(Reader::Step s) {
  // Without a default, a compiler that checks switches over enums can point out a Step added later
  // but not given a letter here.
  switch (s) {
    case Reader::kNothing: return '.';
    case Reader::kRequest: return 'R';
    case Reader::kBody: return 'B';
    case Reader::kEnd: return 'E';
    case Reader::kAbort: return 'A';
    case Reader::kReply: return 'P';
    case Reader::kBad: return 'X';
  }
  return '?';
}

// What a connection's bytes come to: a letter per record, as the
// responder takes them (record_size(), then take()), up to the first
// malformed one; "+" when bytes are left that are not a whole record.
struct Seen {
  std::string steps;
  std::vector<std::string> env;  // of the last request
  std::string body;
  std::string replies;
};

// The caller's reader keeps its state between calls, so one connection can be fed in several
// parts.
Seen feed(Reader& r, std::string_view in) {
  Seen seen;
  for (;;) {
    const std::size_t n = fcgi::record_size(in);
    // n is 0 while fewer than 8 header bytes are left, and larger than what is left when the
    // content or padding is cut short. Input that ends exactly on a record gives no "+".
    if (n == 0 || n > in.size()) {
      if (!in.empty()) seen.steps += '+';
      return seen;
    }
    const Reader::Step s = r.take(in.substr(0, n));
    // This moves only the view; the bytes stay where they are, so the body() view read below still
    // points at valid data.
    in.remove_prefix(n);
    seen.steps += letter(s);
    if (s == Reader::kRequest) {
      seen.env.clear();
      // The strings are copied, so they outlive both the reader's end() and the reader itself.
      for (char** e = r.environment(); *e; ++e) seen.env.emplace_back(*e);
    }
    if (s == Reader::kBody) seen.body += r.body();
    if (s == Reader::kReply) seen.replies += r.reply();
    // Whatever follows a malformed record is not fed, so X is the last letter and no "+" comes
    // after it.
    if (s == Reader::kBad) return seen;
  }
}

Seen feed(std::string_view in) {
  Reader r;
  return feed(r, in);
}

using Env = std::vector<std::string>;

TEST(Records, RecordSize) {
  EXPECT_EQ(fcgi::record_size(""), 0u);
  EXPECT_EQ(fcgi::record_size({"\1\6\0\1\0\5\3", 7}), 0u);
  EXPECT_EQ(fcgi::record_size({"\1\6\0\1\0\5\3\0", 8}), 16u);
  // The largest record is 8 + 65535 + 255 = 65798 bytes.
  EXPECT_EQ(fcgi::record_size({"\1\6\0\1\xff\xff\xff\0", 8}), fcgi::kMaxRecord);
}

TEST(Records, WellFormedRequests) {
  const std::string params = pair("A", "1") + pair("BB", "22");
  // A length of 200 or 60000 is past 127 and so takes the four-byte form. The cases use only 60000
  // bytes of the value, which keeps its pair within one record's 65535.
  const std::string long_name(200, 'n'), long_value(70000, 'v');
  const struct {
    const char* name;
    // For the record cut short, BEGIN_REQUEST takes 16 bytes and PARAMS 8 + 10 = 18, so 40 bytes
    // leave 6 of the next header: "..+".
    std::string in;
    std::string steps;
    Env env;
    std::string body;
  } cases[] = {
      {"one record each",
       request(params, "abc"),
       "..RBE",
       {"A=1", "BB=22"},
       "abc"},
      {"no parameters, no body", request(""), ".RE", {}, ""},
      {"a pair split across records, the body in two",
       begin() + rec(fcgi::kParams, 1, params.substr(0, 4)) +
           rec(fcgi::kParams, 1, params.substr(4)) + rec(fcgi::kParams, 1) +
           rec(fcgi::kStdin, 1, "ab") + rec(fcgi::kStdin, 1, "c") +
           rec(fcgi::kStdin, 1),
       "...RBBE",
       {"A=1", "BB=22"},
       "abc"},
      {"four-byte lengths",
       begin() + rec(fcgi::kParams, 1, pair(long_name, "x")) +
           rec(fcgi::kParams, 1, pair("V", long_value.substr(0, 60000))) +
           rec(fcgi::kParams, 1) + rec(fcgi::kStdin, 1),
       "...RE",
       {long_name + "=x", "V=" + long_value.substr(0, 60000)},
       ""},
      {"padding",
       begin() + rec(fcgi::kParams, 1, params, 5) +
           rec(fcgi::kParams, 1, "", 255) + rec(fcgi::kStdin, 1, "abc", 7) +
           rec(fcgi::kStdin, 1),
       "..RBE",
       {"A=1", "BB=22"},
       "abc"},
      {"empty names and values, bytes as they are",
       request(pair("", "v") + pair("N", "") + pair("E=Q", "a\nb")),
       "..RE",
       {"=v", "N=", "E=Q=a\nb"},
       ""},
      {"another id's records are not this request's",
       begin() + rec(fcgi::kParams, 2, pair("X", "9")) +
           rec(fcgi::kParams, 1, params) + rec(fcgi::kParams, 1) +
           rec(fcgi::kStdin, 2, "zz") + rec(fcgi::kStdin, 1, "abc") +
           rec(fcgi::kAbortRequest, 2) + rec(fcgi::kStdin, 1),
       "...R.B.E",
       {"A=1", "BB=22"},
       "abc"},
      {"a request id above 255",
       request(params, "abc", 0x1234),
       "..RBE",
       {"A=1", "BB=22"},
       "abc"},
      {"a record cut short",
       request(params, "abc").substr(0, 40),
       "..+",
       {},
       ""},
  };
  for (const auto& c : cases) {
    Seen seen = feed(c.in);
    EXPECT_EQ(seen.steps, c.steps) << c.name;
    EXPECT_EQ(seen.env, c.env) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
  }
}

TEST(Records, Malformed) {
  // Its last 8 bytes are a valid begin body, which the id 0 case reuses through substr(8) so that
  // only the id is wrong.
  const std::string head = begin();
  const std::string params = pair("A", "1");
  const struct {
    const char* name;
    std::string in;
    // The place of the X matters. Lengths beyond kMaxParams are refused in the record that brings
    // them, while a pair that is merely incomplete might still be continued, so it is refused only
    // when the empty PARAMS record ends the stream.
    std::string steps;
  } cases[] = {
      {"version 0", rec(fcgi::kBeginRequest, 1, std::string(8, '\0'), 0, 0),
       "X"},
      {"version 2", head + rec(fcgi::kParams, 1, params, 0, 2), ".X"},
      {"lengths that add up past 2 GiB",
       head + rec(fcgi::kParams, 1, length(1u << 30) + length(1u << 30) + "x"),
       ".X"},
      {"lengths of 2 GiB each",
       head + rec(fcgi::kParams, 1, length(0x7FFFFFFF) + length(0x7FFFFFFF)),
       ".X"},
      {"a name longer than parameters may be",
       head + rec(fcgi::kParams, 1, length(fcgi::kMaxParams + 1) + "\1n"),
       ".X"},
      {"a value past the end of the stream",
       head + rec(fcgi::kParams, 1, "\5\x7fNAMEVvalue") + rec(fcgi::kParams, 1),
       "..X"},
      {"a length cut short at the end of the stream",
       head + rec(fcgi::kParams, 1, params + std::string("\x80\0", 2)) +
           rec(fcgi::kParams, 1),
       "..X"},
      {"a value length missing",
       head + rec(fcgi::kParams, 1, "\1A") + rec(fcgi::kParams, 1), "..X"},
      {"a begin record of 7 bytes",
       rec(fcgi::kBeginRequest, 1, std::string(7, '\0')), "X"},
      {"a begin record of 9 bytes",
       rec(fcgi::kBeginRequest, 1, std::string(9, '\0')), "X"},
      {"a begin record of id 0", rec(fcgi::kBeginRequest, 0, head.substr(8)),
       "X"},
      {"the request in hand begun again", head + head, ".X"},
      {"a body before the parameters end",
       head + rec(fcgi::kParams, 1, params) + rec(fcgi::kStdin, 1, "x"), "..X"},
      {"parameters after they ended",
       head + rec(fcgi::kParams, 1, params) + rec(fcgi::kParams, 1) +
           rec(fcgi::kParams, 1, params),
       "..RX"},
      {"a body after it ended", request(params) + rec(fcgi::kStdin, 1, "x"),
       "..REX"},
      {"DATA, a filter's stream",
       head + rec(fcgi::kParams, 1) + rec(fcgi::kData, 1, "x"), ".RX"},
      {"STDOUT from the server", rec(fcgi::kStdout, 1, "x"), "X"},
      {"END_REQUEST from the server",
       rec(fcgi::kEndRequest, 1, std::string(8, '\0')), "X"},
      {"an unknown type of a request", head + rec(99, 1, "abc"), ".X"},
      {"a management record of an application's type",
       rec(fcgi::kStdin, 0, "x"), "X"},
      {"a management reply from the server", rec(fcgi::kGetValuesResult, 0),
       "X"},
      {"GET_VALUES of another id", rec(fcgi::kGetValues, 1), "X"},
      {"GET_VALUES with a pair cut short",
       rec(fcgi::kGetValues, 0, {"\x0e\0FCGI_MAX", 10}), "X"},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(c.in).steps, c.steps) << c.name;
}

TEST(Records, ParametersUpToTheirLimit) {
  // Pairs up to the limit, and one byte past it, in full records.
  const std::string value(fcgi::kMaxContent - 8, 'v');
  std::string stream;
  // Starts at 1 to count the last pair, which is added after the loop.
  std::size_t pairs = 1;
  // Each pair takes 1 + 4 + 1 + 65527 = 65533 bytes. Asking for room for two before adding one
  // leaves the last pair at least 65533 bytes, so its value also needs a four-byte length and its
  // overhead is 6 as well.
  for (; stream.size() + 2 * (value.size() + 6) <= fcgi::kMaxParams; ++pairs)
    stream += pair("N", value);
  // After 255 pairs the stream holds 16710915 bytes; the remaining 66301 are 6 of overhead and
  // 66295 of value.
  stream += pair("L", std::string(fcgi::kMaxParams - stream.size() - 6, 'w'));
  ASSERT_EQ(stream.size(), fcgi::kMaxParams);
  for (const std::size_t extra : {0u, 1u}) {
    Reader r;
    std::string more = stream + std::string(extra, '\0');
    Reader::Step last = r.take(begin());
    // The stream goes out as 256 full records and a short one. The loop stops at the first step
    // other than kNothing, so with the extra byte the refusal has to come from a piece, before any
    // empty record ends the parameters.
    for (std::size_t at = 0; at < more.size() && last == Reader::kNothing;
         at += fcgi::kMaxContent)
      last = r.take(rec(fcgi::kParams, 1,
                        std::string_view(more).substr(at, fcgi::kMaxContent)));
    if (extra) {
      EXPECT_EQ(last, Reader::kBad);
      continue;
    }
    EXPECT_EQ(r.take(rec(fcgi::kParams, 1)), Reader::kRequest);
    std::size_t n = 0;
    for (char** e = r.environment(); *e; ++e) ++n;
    EXPECT_EQ(n, pairs);
  }
}

TEST(Records, Replies) {
  const std::string end_of = "\1\3";
  const struct {
    const char* name;
    std::string in;
    std::string steps;
    // All replies of the stream joined together. In an END_REQUEST body the fifth byte is the
    // protocol status: 3 for an unknown role, 1 for a second request.
    std::string replies;
    bool open;
  } cases[] = {
      {"GET_VALUES: the known names once each, in the order asked",
       rec(fcgi::kGetValues, 0,
           pair("FCGI_MPXS_CONNS", "") + pair("FCGI_OTHER", "") +
               pair("FCGI_MAX_CONNS", "") + pair("FCGI_MPXS_CONNS", "")),
       "P",
       rec(fcgi::kGetValuesResult, 0,
           pair("FCGI_MPXS_CONNS", "0") + pair("FCGI_MAX_CONNS", "1")),
       true},
      {"GET_VALUES of nothing", rec(fcgi::kGetValues, 0), "P",
       rec(fcgi::kGetValuesResult, 0), true},
      {"an unknown management type", rec(99, 0, "abc", 5), "P",
       rec(fcgi::kUnknownType, 0, {"\x63\0\0\0\0\0\0\0", 8}), true},
      {"an unknown role, the connection not kept", begin(3, 0, 2), "P",
       rec(fcgi::kEndRequest, 3, {"\0\0\0\0\3\0\0\0", 8}), false},
      {"an unknown role, the connection kept",
       begin(3, 1, 3) + rec(fcgi::kParams, 3, pair("A", "1")) +
           request(pair("B", "2")),
       "P...RE", rec(fcgi::kEndRequest, 3, {"\0\0\0\0\3\0\0\0", 8}), true},
      {"a second request while one is in hand",
       begin(1) + begin(2, 1) + rec(fcgi::kParams, 1) +
           rec(fcgi::kStdin, 2, "x") + rec(fcgi::kStdin, 1),
       ".PR.E", rec(fcgi::kEndRequest, 2, {"\0\0\0\0\1\0\0\0", 8}), true},
  };
  for (const auto& c : cases) {
    // The reader is made here, not inside feed(), because open() is asked after the stream has
    // been taken.
    Reader r;
    Seen seen = feed(r, c.in);
    EXPECT_EQ(seen.steps, c.steps) << c.name;
    EXPECT_EQ(seen.replies, c.replies) << c.name;
    EXPECT_EQ(r.open(), c.open) << c.name;
  }
}

TEST(Records, Abort) {
  // An abort after the body gives "." rather than A, although the request is still in hand at that
  // point.
  const struct {
    const char* name;
    std::string in;
    std::string steps;
  } cases[] = {
      {"among the parameters",
       begin() + rec(fcgi::kParams, 1, pair("A", "1")) +
           rec(fcgi::kAbortRequest, 1),
       "..A"},
      {"during the body",
       begin() + rec(fcgi::kParams, 1) + rec(fcgi::kStdin, 1, "ab") +
           rec(fcgi::kAbortRequest, 1),
       ".RBA"},
      {"after the body", request(pair("A", "1")) + rec(fcgi::kAbortRequest, 1),
       "..RE."},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(c.in).steps, c.steps) << c.name;
}

TEST(Records, NothingKeptFromOneRequestToTheNext) {
  Reader r;
  Seen first =
      feed(r, request(pair("A", "1") + pair("SECRET", "s"), "b", 1, 1));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(first.env, (Env{"A=1", "SECRET=s"}));
  EXPECT_TRUE(r.keeps());
  r.end();
  EXPECT_FALSE(r.in_hand());
  // The same id is used again with the keep flag clear, so parameters or a flag left over from the
  // first request would show.
  Seen second = feed(r, request(pair("B", "2")));
  EXPECT_EQ(second.steps, "..RE");
  EXPECT_EQ(second.env, (Env{"B=2"}));
  EXPECT_FALSE(r.keeps());
  // The first request's id is not in hand any more: its records are
  // ignored.
  r.end();
  EXPECT_EQ(feed(r, rec(fcgi::kStdin, 1, "late") + request("", "", 2)).steps,
            "..RE");
}

TEST(Records, WrittenRecords) {
  char head[fcgi::kHeader];
  // The two bytes of the id differ, so writing them in the wrong order would fail; 0xFFFF is the
  // largest content length allowed.
  fcgi::put_header(head, fcgi::kStdout, 0x0102, 0xFFFF);
  EXPECT_EQ(std::string(head, sizeof head),
            std::string("\1\6\1\2\xff\xff\0\0", 8));
  char end[fcgi::kEndSize];
  // The four distinct bytes of the application status check that it is written high byte first,
  // ahead of the protocol status.
  fcgi::put_end(end, 7, 0x01020304, fcgi::kComplete);
  EXPECT_EQ(std::string(end, sizeof end),
            rec(fcgi::kEndRequest, 7, {"\1\2\3\4\0\0\0\0", 8}));
}

}  // namespace
