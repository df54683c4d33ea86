#include "cgi/multipart.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace cgi {

namespace {

// The token characters (RFC 9110, sec. 5.6.2) as a table of every byte:
// one load and a test for each, where a search of the symbols cost a call
// per byte and a bitmap of ASCII two shifts and a test for ASCII more.
constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> is{};
  for (unsigned char c = '0'; c <= '9'; ++c) is[c] = true;
  for (unsigned char c = 'A'; c <= 'Z'; ++c) is[c] = true;
  for (unsigned char c = 'a'; c <= 'z'; ++c) is[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~"))
    is[static_cast<unsigned char>(c)] = true;
  return is;
}();

bool is_tchar(char c) { return kTchar[static_cast<unsigned char>(c)]; }

// The 8 bytes at p as a word.
std::uint64_t word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether the 8 bytes at a are those at name, ASCII in lower case, with
// the case of letters not counted: a's letters taken to lower case where
// name has a letter, in all 8 at once. A byte b of name is a letter when
// b + 0x1f reaches 0x80 and b + 0x05 does not (0x61 to 0x7a); below 0x80,
// neither sum carries into the next byte.
bool same_word(const char* a, const char* name) {
  constexpr std::uint64_t kBytes = 0x0101010101010101;
  const std::uint64_t n = word(name);
  const std::uint64_t letters =
      (n + 0x1f * kBytes) & ~(n + 0x05 * kBytes) & 0x80 * kBytes;
  return (word(a) | letters >> 2) == n;
}

// Whether a is name, which is in lower case, with the case of ASCII letters
// not counted, as HTTP matches names. 8 bytes at a time, the last 8 of a
// name of 8 or more over those before.
bool same_name(std::string_view a, std::string_view name) {
  const std::size_t n = name.size();
  if (a.size() != n) return false;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (!same_word(a.data() + i, name.data() + i)) return false;
    return same_word(a.data() + n - 8, name.data() + n - 8);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
    if (c != name[i]) return false;
  }
  return true;
}

std::size_t skip_ows(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

std::size_t skip_token(std::string_view s, std::size_t i) {
  while (i < s.size() && is_tchar(s[i])) ++i;
  return i;
}

// A quoted string at s[i] (RFC 9110, sec. 5.6.4): its end past the closing
// quote and its text, or none when it does not close.
std::optional<std::size_t> quoted(std::string_view s, std::size_t i,
                                  std::string& text) {
  auto ok = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); };
  for (++i; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (++i == s.size() || !ok(static_cast<unsigned char>(s[i]))) return {};
      c = static_cast<unsigned char>(s[i]);
    } else if (!ok(c)) {
      return {};
    }
    text += static_cast<char>(c);
  }
  return {};
}

// Calls f(name, value) for each parameter of text, which is
// *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] ) and nothing else;
// false when it is not, true when f returns true or the text is done.
template <class F>
bool for_each_parameter(std::string_view s, F&& f) {
  std::size_t i = skip_ows(s, 0);
  while (i < s.size()) {
    if (s[i] != ';') return false;
    i = skip_ows(s, i + 1);
    if (i == s.size() || s[i] == ';') continue;
    std::size_t n = skip_token(s, i);
    if (n == i || n == s.size() || s[n] != '=') return false;
    std::string_view name = s.substr(i, n - i);
    std::string value;
    i = n + 1;
    if (i < s.size() && s[i] == '"') {
      std::optional<std::size_t> end = quoted(s, i, value);
      if (!end) return false;
      i = *end;
    } else {
      n = skip_token(s, i);
      if (n == i) return false;
      value = s.substr(i, n - i);
      i = n;
    }
    if (f(name, std::move(value))) return true;
    i = skip_ows(s, i);
  }
  return true;
}

// The same text read loosely, as a client may have written it: a quoted
// string runs to its closing quote whatever bytes it holds (a backslash
// passing on the next), a bare value to the next ";", and what stands
// after a quoted string up to the next ";" is dropped.
template <class F>
void for_each_loose_parameter(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = i;
    while (n < s.size() && s[n] != '=' && s[n] != ';') ++n;
    std::string_view name = trim(s.substr(i, n - i));
    if (n == s.size() || s[n] == ';') {
      i = n + 1;
      continue;
    }
    i = skip_ows(s, n + 1);
    std::string value;
    if (i < s.size() && s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i];
      }
    } else {
      std::size_t end = std::min(s.find(';', i), s.size());
      value = trim(s.substr(i, end - i));
      i = end;
    }
    f(name, std::move(value));
    i = std::min(s.find(';', i), s.size()) + 1;
  }
}

constexpr std::string_view kLoose =
    "Its Content-Disposition header is malformed: the name and filename are "
    "taken from it as its bytes stand.";

}  // namespace

bool token(std::string_view s) {
  return !s.empty() && skip_token(s, 0) == s.size();
}

std::string_view trim(std::string_view s) {
  // A loop of its own: find_first_not_of() calls memchr() on " \t" for
  // every byte it looks at.
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool MediaType::is(std::string_view t, std::string_view s) const {
  return same_name(type, t) && same_name(subtype, s);
}

std::optional<MediaType> media_type(std::string_view v) {
  std::size_t slash = skip_token(v, 0);
  if (slash == 0 || slash == v.size() || v[slash] != '/') return {};
  std::size_t end = skip_token(v, slash + 1);
  if (end == slash + 1) return {};
  MediaType t{v.substr(0, slash), v.substr(slash + 1, end - slash - 1),
              v.substr(end)};
  if (!for_each_parameter(t.parameters, [](auto, auto) { return false; }))
    return {};
  return t;
}

std::optional<std::string> parameter(std::string_view params,
                                     std::string_view name) {
  std::optional<std::string> found;
  for_each_parameter(params, [&](std::string_view n, std::string v) {
    if (!same_name(n, name)) return false;
    found = std::move(v);
    return true;
  });
  return found;
}

Multipart::Multipart(std::string_view boundary)
    : delimiter_("\r\n--"), pending_("\r\n") {
  // The first boundary may open the body, with no line break before it.
  delimiter_ += boundary;
}

void Multipart::feed(std::string_view piece) {
  if (step_ == Step::epilogue || step_ == Step::failed) return;
  pending_.append(piece);
  run(false);
}

void Multipart::end() {
  run(true);
  if (step_ == Step::boundary || step_ == Step::headers ||
      step_ == Step::content)
    problem = "The body ends before its closing boundary.";
}

void Multipart::take(std::string_view content) {
  Part& p = parts_left_out ? spare_ : parts.back();
  p.size += content.size();
  if (p.start.size() < kPartShown)
    p.start.append(content.substr(0, kPartShown - p.start.size()));
}

void Multipart::header(std::string_view line) {
  Part& p = parts_left_out ? spare_ : parts.back();
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = trim(line.substr(0, colon));
  std::string_view value = trim(line.substr(colon + 1));
  if (same_name(name, "content-disposition")) {
    std::string_view params = value.substr(std::min(value.find(';'), value.size()));
    // The first of each name counts, as parameter() reads one.
    auto take = [&p](std::string_view n, std::string v) {
      if (!p.name && same_name(n, "name"))
        p.name = std::move(v);
      else if (!p.filename && same_name(n, "filename"))
        p.filename = std::move(v);
      return false;
    };
    p.name.reset();
    p.filename.reset();
    p.note = {};
    if (!for_each_parameter(params, take)) {
      // Malformed, most often by a control byte in a quoted string: every
      // byte is still shown, and the note says the header was not sound.
      p.name.reset();
      p.filename.reset();
      for_each_loose_parameter(params, take);
      p.note = kLoose;
    }
  } else if (same_name(name, "content-type")) {
    p.content_type = std::string(value);
  }
}

void Multipart::run(bool last) {
  // Headers past this are not a part's headers but a malformed body.
  constexpr std::size_t kHeaderBytes = 8 * 1024;
  std::size_t i = 0;
  auto fail = [&](std::string_view why) {
    problem = why;
    step_ = Step::failed;
  };
  while (step_ != Step::epilogue && step_ != Step::failed) {
    std::string_view rest = std::string_view(pending_).substr(i);
    if (step_ == Step::preamble || step_ == Step::content) {
      std::size_t at = rest.find(delimiter_);
      if (at == std::string_view::npos) {
        // The tail may be the start of a delimiter the next piece ends.
        std::size_t keep = last ? 0 : std::min(rest.size(), delimiter_.size() - 1);
        if (step_ == Step::content) take(rest.substr(0, rest.size() - keep));
        i += rest.size() - keep;
        break;
      }
      if (step_ == Step::content) take(rest.substr(0, at));
      i += at + delimiter_.size();
      found = true;
      step_ = Step::boundary;
    } else if (step_ == Step::boundary) {
      if (rest.size() < 2 && !last) break;
      if (rest.substr(0, 2) == "--") {
        step_ = Step::epilogue;
        break;
      }
      std::size_t lf = rest.find('\n');
      if (lf == std::string_view::npos) {
        if (rest.size() > kHeaderBytes) fail("A boundary line does not end.");
        break;
      }
      std::string_view pad = rest.substr(0, lf);
      if (!pad.empty() && pad.back() == '\r') pad.remove_suffix(1);
      if (pad.find_first_not_of(" \t") != std::string_view::npos) {
        fail("A boundary line holds more than the boundary.");
        break;
      }
      if (parts.size() < kPartsKept) {
        parts.emplace_back();
      } else {
        ++parts_left_out;
        spare_ = Part{};
      }
      header_bytes_ = 0;
      step_ = Step::headers;
      i += lf + 1;
    } else {  // headers
      std::size_t lf = rest.find('\n');
      std::size_t line = lf == std::string_view::npos ? rest.size() : lf + 1;
      if (header_bytes_ + line > kHeaderBytes) {
        fail("A part's headers are longer than 8 KiB.");
        break;
      }
      if (lf == std::string_view::npos) break;
      header_bytes_ += line;
      std::string_view text = rest.substr(0, lf);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      i += line;
      if (text.empty())
        step_ = Step::content;
      else
        header(text);
    }
  }
  if (step_ == Step::epilogue || step_ == Step::failed) i = pending_.size();
  pending_.erase(0, i);
}

}  // namespace cgi
