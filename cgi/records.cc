#include "cgi/records.h"

#include <cstring>

namespace cgi::fastcgi {

namespace {

unsigned byte(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// One length of a name-value pair at s[at]: one byte below 128, else four
// with the top bit set, 31 bits. False when s ends first.
bool pair_length(std::string_view s, std::size_t& at, std::size_t& n) {
  if (at >= s.size()) return false;
  if (byte(s, at) < 0x80) {
    n = byte(s, at++);
    return true;
  }
  if (s.size() - at < 4) return false;
  n = (byte(s, at) & 0x7F) << 24 | byte(s, at + 1) << 16 |
      byte(s, at + 2) << 8 | byte(s, at + 3);
  at += 4;
  return true;
}

// The next pair of s at at: its name and value, which s must hold whole.
bool next_pair(std::string_view s, std::size_t& at, std::size_t& name,
               std::size_t& value) {
  return pair_length(s, at, name) && pair_length(s, at, value) &&
         name <= s.size() - at && value <= s.size() - at - name;
}

void put_pair(std::string& out, std::string_view name, std::string_view value) {
  out += static_cast<char>(name.size());
  out += static_cast<char>(value.size());
  out += name;
  out += value;
}

}  // namespace

std::size_t record_size(std::string_view in) {
  if (in.size() < kHeader) return 0;
  return kHeader + (byte(in, 4) << 8 | byte(in, 5)) + byte(in, 6);
}

bool header_ok(std::string_view in) {
  if (in.size() < kHeader || byte(in, 0) != 1) return false;
  if ((byte(in, 2) | byte(in, 3)) == 0) return true;  // management
  switch (byte(in, 1)) {
    case kBeginRequest: return (byte(in, 4) << 8 | byte(in, 5)) == 8;
    // Of the other types a server sends, DATA is only a filter's.
    case kAbortRequest:
    case kParams:
    case kStdin: return true;
    default: return false;
  }
}

void put_header(char* at, Type type, std::uint16_t id, std::size_t n) {
  const unsigned char h[kHeader] = {1,
                                    type,
                                    static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(id),
                                    static_cast<unsigned char>(n >> 8),
                                    static_cast<unsigned char>(n),
                                    0,
                                    0};
  std::memcpy(at, h, kHeader);
}

void put_end(char* at, std::uint16_t id, std::uint32_t app_status,
             Status status) {
  put_header(at, kEndRequest, id, 8);
  const unsigned char body[8] = {static_cast<unsigned char>(app_status >> 24),
                                 static_cast<unsigned char>(app_status >> 16),
                                 static_cast<unsigned char>(app_status >> 8),
                                 static_cast<unsigned char>(app_status),
                                 status,
                                 0,
                                 0,
                                 0};
  std::memcpy(at + kHeader, body, 8);
}

Reader::Step Reader::take(std::string_view record) {
  if (!header_ok(record) || record_size(record) != record.size()) return kBad;
  const unsigned char type = static_cast<unsigned char>(record[1]);
  const auto id =
      static_cast<std::uint16_t>(byte(record, 2) << 8 | byte(record, 3));
  const std::string_view content =
      record.substr(kHeader, byte(record, 4) << 8 | byte(record, 5));
  if (id == 0) return management(type, content);
  if (type == kBeginRequest) return begin(id, content);
  // A request not in hand: one that ended, or one refused.
  if (id != id_) return kNothing;
  switch (type) {
    case kAbortRequest:
      if (phase_ == kDone) return kNothing;  // the page has its whole input
      phase_ = kDone;
      return kAbort;
    case kParams:
      if (phase_ != kParamsPhase) return kBad;
      if (content.empty()) {
        if (!parse_params()) return kBad;
        phase_ = kBodyPhase;
        return kRequest;
      }
      if (content.size() > kMaxParams - params_.size()) return kBad;
      params_.append(content);
      return check_params() ? kNothing : kBad;
    default:  // STDIN
      if (phase_ != kBodyPhase) return kBad;
      if (content.empty()) {
        phase_ = kDone;
        return kEnd;
      }
      body_ = content;
      return kBody;
  }
}

Reader::Step Reader::management(unsigned char type, std::string_view content) {
  reply_.assign(kHeader, '\0');
  if (type == kGetValues) {
    // The names asked for, with empty values; the answer gives each that
    // is known once, with its value: this process serves one connection,
    // one request at a time.
    static constexpr std::string_view kKnown[][2] = {{"FCGI_MAX_CONNS", "1"},
                                                     {"FCGI_MAX_REQS", "1"},
                                                     {"FCGI_MPXS_CONNS", "0"}};
    bool given[3] = {};
    std::size_t name = 0, value = 0;
    for (std::size_t at = 0; at < content.size(); at += name + value) {
      if (!next_pair(content, at, name, value)) return kBad;
      for (std::size_t k = 0; k < 3; ++k)
        if (!given[k] && content.substr(at, name) == kKnown[k][0]) {
          put_pair(reply_, kKnown[k][0], kKnown[k][1]);
          given[k] = true;
        }
    }
    put_header(reply_.data(), kGetValuesResult, 0, reply_.size() - kHeader);
    return kReply;
  }
  // The known types are an application's, or a responder's to send.
  if (type <= kUnknownType) return kBad;
  put_header(reply_.data(), kUnknownType, 0, 8);
  reply_ += static_cast<char>(type);
  reply_.append(7, '\0');
  return kReply;
}

Reader::Step Reader::begin(std::uint16_t id, std::string_view content) {
  if (id == id_) return kBad;
  const unsigned role = byte(content, 0) << 8 | byte(content, 1);
  const bool keep = byte(content, 2) & 1;
  Status refused = kComplete;
  if (id_ != 0) {
    refused = kCantMultiplex;
  } else if (role != 1) {  // a responder's only
    refused = kUnknownRole;
    open_ = keep;
  }
  if (refused != kComplete) {
    reply_.assign(kEndSize, '\0');
    put_end(reply_.data(), id, 0, refused);
    return kReply;
  }
  id_ = id;
  keep_ = keep;
  phase_ = kParamsPhase;
  return kNothing;
}

// Checks the pairs as far as they have come: one longer than a request's
// parameters may be is refused at once, not once the stream ends.
bool Reader::check_params() {
  std::size_t at = checked_, name = 0, value = 0;
  while (pair_length(params_, at, name) && pair_length(params_, at, value)) {
    if (name > kMaxParams || value > kMaxParams - name ||
        name + value > kMaxParams - at)
      return false;
    if (name + value > params_.size() - at) break;
    checked_ = at += name + value;
  }
  return true;
}

// The pairs become "NAME=VALUE" strings where they are: each string is no
// longer than its pair, whose two lengths take two bytes or more, so that
// none overwrites a pair not yet read.
bool Reader::parse_params() {
  env_.clear();
  char* p = params_.data();
  std::size_t out = 0, name = 0, value = 0;
  for (std::size_t at = 0; at < params_.size(); at += name + value) {
    if (!next_pair(params_, at, name, value)) return false;
    std::memmove(p + out, p + at, name);
    p[out + name] = '=';
    std::memmove(p + out + name + 1, p + at + name, value);
    p[out + name + 1 + value] = '\0';
    env_.push_back(p + out);
    out += name + value + 2;
  }
  env_.push_back(nullptr);
  return true;
}

void Reader::end() {
  id_ = 0;
  keep_ = false;
  open_ = true;
  phase_ = kParamsPhase;
  body_ = {};
  env_.clear();
  checked_ = 0;
  // A large request's room goes back; a usual one's is kept for the next.
  if (params_.capacity() > (std::size_t{1} << 20))
    std::string().swap(params_);
  else
    params_.clear();
}

}  // namespace cgi::fastcgi
