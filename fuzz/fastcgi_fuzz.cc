// The FastCGI record reader, two ways. The first byte picks one:
//
// - even: the rest is a connection's bytes as they come, taken record by
//   record as the responder takes them. Whatever they are, the reader
//   refuses every record header_ok() refuses, its replies are whole
//   records a responder may send, and it steps through a request in order:
//   parameters, then body pieces that lie in their record, then the end.
// - odd: the rest describes a request (its id, its pairs, its body, how a
//   server cuts them into records, with padding and records of another id
//   between them); its records must come back as exactly those pairs, as
//   "NAME=VALUE" strings byte for byte, and that body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/records.h"
#include "fuzz/check.h"

namespace {

namespace fcgi = cgi::fastcgi;
using Reader = fcgi::Reader;

unsigned byte(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// The replies are records of version 1, whole, of a type a responder
// sends: END_REQUEST of a request id, or a management reply.
void check_replies(std::string_view r) {
  CHECK(!r.empty());
  while (!r.empty()) {
    const std::size_t n = fcgi::record_size(r);
    CHECK(n >= fcgi::kHeader && n <= r.size());
    CHECK(byte(r, 0) == 1);
    const unsigned type = byte(r, 1);
    const unsigned id = byte(r, 2) << 8 | byte(r, 3);
    if (type == fcgi::kEndRequest)
      CHECK(id != 0 && n == fcgi::kEndSize);
    else
      CHECK(id == 0 &&
            (type == fcgi::kGetValuesResult || type == fcgi::kUnknownType));
    r.remove_prefix(n);
  }
}

void any_bytes(std::string_view in) {
  Reader r;
  bool params_done = false, body_done = false;
  std::size_t params = 0;  // bytes of the request's parameters, as sent
  while (in.size() >= fcgi::kHeader) {
    const bool plausible = fcgi::header_ok(in);
    const std::size_t n = plausible ? fcgi::record_size(in) : in.size();
    if (n > in.size()) break;
    const std::string_view record = in.substr(0, n);
    in.remove_prefix(n);
    if (plausible && r.in_hand() && byte(record, 1) == fcgi::kParams &&
        (byte(record, 2) << 8 | byte(record, 3)) == r.id())
      params += byte(record, 4) << 8 | byte(record, 5);
    const Reader::Step s = r.take(record);
    if (!plausible) CHECK(s == Reader::kBad);
    switch (s) {
      case Reader::kRequest: {
        CHECK(r.in_hand() && !params_done);
        params_done = true;
        // Each "NAME=VALUE" is no longer than its pair.
        std::size_t total = 0;
        for (char** e = r.environment(); *e; ++e) total += std::strlen(*e) + 1;
        CHECK(total <= params && params <= fcgi::kMaxParams);
        break;
      }
      case Reader::kBody: {
        CHECK(r.in_hand() && params_done && !body_done);
        const std::string_view b = r.body();
        CHECK(!b.empty() && b.data() >= record.data() + fcgi::kHeader &&
              b.data() + b.size() <= record.data() + record.size());
        break;
      }
      case Reader::kEnd:
        CHECK(r.in_hand() && params_done && !body_done);
        body_done = true;
        [[fallthrough]];
      case Reader::kAbort:
        // The responder answers, and waits for the next request.
        CHECK(r.in_hand());
        r.end();
        params_done = body_done = false;
        params = 0;
        break;
      case Reader::kReply:
        check_replies(r.reply());
        if (!r.open()) return;
        break;
      case Reader::kBad: return;
      case Reader::kNothing: break;
    }
  }
}

// Takes the bytes of a fuzz input as the pieces of a request.
struct Input {
  std::string_view rest;

  unsigned next() {
    if (rest.empty()) return 0;
    const unsigned b = byte(rest, 0);
    rest.remove_prefix(1);
    return b;
  }
  std::string_view bytes(std::size_t n) {
    n = std::min(n, rest.size());
    std::string_view s = rest.substr(0, n);
    rest.remove_prefix(n);
    return s;
  }
};

std::string length(std::size_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  return {static_cast<char>(n >> 24 | 0x80), static_cast<char>(n >> 16),
          static_cast<char>(n >> 8), static_cast<char>(n)};
}

void put(std::string& out, unsigned type, unsigned id, std::string_view c,
         unsigned pad) {
  char head[fcgi::kHeader];
  fcgi::put_header(head, static_cast<fcgi::Type>(type),
                   static_cast<std::uint16_t>(id), c.size());
  head[6] = static_cast<char>(pad);
  out.append(head, sizeof head);
  out += c;
  out.append(pad, '\0');
}

// A stream in records cut where the input says, each with the padding it
// says, and now and then a record of another id or a GET_VALUES between.
void put_stream(std::string& out, Input& in, unsigned type, unsigned id,
                std::string_view s) {
  while (!s.empty()) {
    const std::size_t cut = std::min<std::size_t>(
        s.size(), in.next() % 2 ? fcgi::kMaxContent : in.next() * 7 + 1);
    put(out, type, id, s.substr(0, cut), in.next() % 9);
    s.remove_prefix(cut);
    switch (in.next() % 8) {
      case 0: put(out, fcgi::kStdin, id ^ 0x8000, "other", 0); break;
      case 1:
        put(out, fcgi::kGetValues, 0, {"\x0d\0FCGI_MAX_REQS", 15}, 0);
        break;
    }
  }
  put(out, type, id, {}, in.next() % 9);
}

void one_request(Input in) {
  const unsigned id = (in.next() << 8 | in.next()) | 1;
  const bool keep = in.next() & 1;
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::string params;
  for (unsigned n = in.next() % 16; n > 0; --n) {
    std::string_view name = in.bytes(in.next() % 2 ? in.next() : in.next() * 3);
    std::string_view value =
        in.bytes(in.next() % 2 ? in.next() : in.next() * 5);
    pairs.emplace_back(name, value);
    params += length(name.size()) + length(value.size());
    params += name;
    params += value;
  }
  std::string_view body = in.bytes(in.next() * 16);

  std::string records;
  const char begin[8] = {0, 1, static_cast<char>(keep)};
  put(records, fcgi::kBeginRequest, id, {begin, 8}, in.next() % 9);
  put_stream(records, in, fcgi::kParams, id, params);
  put_stream(records, in, fcgi::kStdin, id, body);

  Reader r;
  std::string got_body;
  bool requested = false, ended = false;
  for (std::string_view rest = records; !rest.empty();) {
    const std::size_t n = fcgi::record_size(rest);
    CHECK(fcgi::header_ok(rest) && n <= rest.size());
    const Reader::Step s = r.take(rest.substr(0, n));
    rest.remove_prefix(n);
    CHECK(!ended);
    switch (s) {
      case Reader::kNothing: break;
      case Reader::kReply: check_replies(r.reply()); break;
      case Reader::kRequest: {
        CHECK(!requested);
        requested = true;
        char** e = r.environment();
        for (const auto& [name, value] : pairs) {
          CHECK(*e != nullptr);
          const std::string want =
              std::string(name) + "=" + std::string(value) + '\0';
          CHECK(std::memcmp(*e, want.data(), want.size()) == 0);
          ++e;
        }
        CHECK(*e == nullptr);
        break;
      }
      case Reader::kBody:
        CHECK(requested);
        got_body += r.body();
        break;
      case Reader::kEnd: ended = true; break;
      default: CHECK(false);
    }
  }
  CHECK(ended && got_body == body);
  CHECK(r.id() == id && r.keeps() == keep);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  if (data[0] % 2)
    one_request(Input{rest});
  else
    any_bytes(rest);
  return 0;
}
