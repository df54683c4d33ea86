// The FastCGI records a responder reads and writes (version 1 of the
// protocol), apart from any socket: Reader takes the records a server
// sends, one whole record at a time, checks each before it trusts a length
// in it, and says what the record asks for; the functions below it write
// the records of an answer.
//
//   fastcgi::Reader r;
//   for (std::string_view rec : records)   // each of record_size() bytes
//     switch (r.take(rec)) {
//       case Reader::kRequest: environ = r.environment(); break;
//       case Reader::kBody: use(r.body()); break;
//       case Reader::kReply: send(r.reply()); break;
//       case Reader::kBad: close(); break;
//       ...
//     }
//
// A responder serves one request at a time on a connection: a second
// BEGIN_REQUEST while one is in hand is refused with CANT_MPX_CONN, and
// records of a request id not in hand are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cgi::fastcgi {

// Record types.
enum Type : unsigned char {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kData = 8,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};

// END_REQUEST's protocol status.
enum Status : unsigned char {
  kComplete = 0,
  kCantMultiplex = 1,
  kUnknownRole = 3,
};

inline constexpr std::size_t kHeader = 8;
inline constexpr std::size_t kMaxContent = 0xFFFF;
// Header, content and padding.
inline constexpr std::size_t kMaxRecord = kHeader + kMaxContent + 0xFF;
// The most a request's parameters may take, as sent: more than any server
// passes (execve() gives a CGI program a few MiB at most); a request with
// more is refused as malformed, so that no sender can make a responder
// hold more memory than this for it.
inline constexpr std::size_t kMaxParams = std::size_t{16} << 20;
// The records that end a request: END_REQUEST.
inline constexpr std::size_t kEndSize = kHeader + 8;

// The size of the record that in starts with, header to padding, once in
// holds the header (kHeader bytes); 0 while it holds less.
//   record_size("\1\6\0\1\0\5\3\0") == 16
std::size_t record_size(std::string_view in);

// Whether the header at the start of in (kHeader bytes) may begin a record
// a server sends: version 1 and, for a request's record, a type a server
// sends it (BEGIN_REQUEST of 8 bytes, ABORT_REQUEST, PARAMS, STDIN).
// Reader::take() refuses every record this refuses; asked first, it
// refuses it before anything waits for the length the header gives.
//   header_ok("\1\5\0\1\0\5\3\0") == true
//   header_ok("\1\6\0\1\0\5\3\0") == false (STDOUT)
bool header_ok(std::string_view in);

// Writes at at the header of a record of type and id with n bytes of
// content (at most kMaxContent) and no padding.
void put_header(char* at, Type type, std::uint16_t id, std::size_t n);

// Writes at at the END_REQUEST record of id (kEndSize bytes).
void put_end(char* at, std::uint16_t id, std::uint32_t app_status,
             Status status);

// What the records of one connection ask for, one record after another.
class Reader {
 public:
  enum Step {
    kNothing,  // taken; nothing to do for it (a piece of the parameters,
               // a record of a request not in hand)
    kRequest,  // a request's parameters are complete: environment()
    kBody,     // the next piece of the request's body: body()
    kEnd,      // the request's body is complete
    kAbort,    // the server gave the request in hand up
    kReply,    // records to send back at once: reply()
    kBad,      // malformed: the connection is to be closed
  };

  // Takes one whole record (record_size(record) == record.size()).
  Step take(std::string_view record);

  // The request in hand, from its BEGIN_REQUEST to end().
  bool in_hand() const { return id_ != 0; }
  std::uint16_t id() const { return id_; }
  // Whether the server keeps the connection for another request once
  // this one ends (FCGI_KEEP_CONN).
  bool keeps() const { return keep_; }

  // After kRequest, until end(): the request's parameters as "NAME=VALUE"
  // strings, in the order sent, then a null pointer.
  char** environment() { return env_.data(); }

  // After kBody: the piece, a view into the record taken.
  std::string_view body() const { return body_; }

  // After kReply: the records to send. When open() is false after them,
  // the connection is to be closed once they are sent.
  std::string_view reply() const { return reply_; }
  bool open() const { return open_; }

  // The request in hand was answered (its END_REQUEST sent): the reader
  // waits for the next, and nothing of this one is kept.
  void end();

 private:
  enum Phase { kParamsPhase, kBodyPhase, kDone };

  Step management(unsigned char type, std::string_view content);
  Step begin(std::uint16_t id, std::string_view content);
  bool check_params();
  bool parse_params();

  std::uint16_t id_ = 0;
  bool keep_ = false;
  bool open_ = true;
  Phase phase_ = kParamsPhase;
  std::string params_;
  std::size_t checked_ = 0;  // the pairs of params_ before it are whole
  std::vector<char*> env_;
  std::string_view body_;
  std::string reply_;
};

}  // namespace cgi::fastcgi
