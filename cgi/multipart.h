// Media types and multipart bodies, as HTTP writes them: tokens, media
// types with their parameters (RFC 9110, sec. 8.3.1), and multipart bodies
// (RFC 2046, sec. 5.1; RFC 7578) taken apart as they stream by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cgi {

// Whether s is an HTTP token (RFC 9110, sec. 5.6.2), as a method is:
//   token("M-SEARCH") is true; token(""), token("GE T") are false.
bool token(std::string_view s);

// s without the spaces and tabs around it:
//   trim(" a b\t") == "a b".
std::string_view trim(std::string_view s);

// A media type: type "/" subtype and parameters.
struct MediaType {
  std::string_view type;
  std::string_view subtype;
  std::string_view parameters;  // the text after the subtype

  // Whether it is t/s, given in lower case, matched without case.
  bool is(std::string_view t, std::string_view s) const;
};

// value as a media type, or none when it is not one.
//   media_type("text/plain; charset=utf-8") gives text, plain.
std::optional<MediaType> media_type(std::string_view value);

// The value of parameter name (in lower case, matched without case) of a
// media type's or a Content-Disposition's parameter text, a quoted string
// unquoted; none when it is absent or the text is malformed before it.
//   parameter("; boundary=\"a b\"", "boundary") == "a b".
std::optional<std::string> parameter(std::string_view params,
                                     std::string_view name);

// Bytes of each part kept to show, and the parts kept.
inline constexpr std::size_t kPartShown = 1024;
inline constexpr std::size_t kPartsKept = 1000;

struct Part {
  // From the Content-Disposition header, as its bytes stand.
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::uint64_t size = 0;
  std::string start;  // the first kPartShown bytes
  bool text = true;   // start is UTF-8, for whoever shows it to tell
  std::string_view note;
};

// A multipart body taken apart as it streams by, in pieces of any size.
// Memory stays bounded: each part keeps its headers and the start of its
// content.
//   Multipart m("xyz"); m.feed("--xyz\r\n\r\nhi\r\n--xyz--"); m.end();
//   gives one part, of size 2, whose start is "hi".
class Multipart {
 public:
  explicit Multipart(std::string_view boundary);
  void feed(std::string_view piece);
  // After the last piece; says what was wrong with the body, if anything.
  void end();

  std::vector<Part> parts;
  std::uint64_t parts_left_out = 0;  // past kPartsKept
  bool found = false;                // the first boundary was there
  std::string_view problem;          // empty when the body was well-formed

 private:
  enum class Step { preamble, boundary, headers, content, epilogue, failed };
  void run(bool last);
  void take(std::string_view content);
  void header(std::string_view line);

  std::string delimiter_;
  std::string pending_;  // bytes not yet taken apart
  Step step_ = Step::preamble;
  std::size_t header_bytes_ = 0;
  Part spare_;  // the part in hand once kPartsKept are kept
};

}  // namespace cgi
