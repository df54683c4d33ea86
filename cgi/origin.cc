#include "cgi/origin.h"

namespace cgi {

namespace {

// The host of "host", "host:port", "[v6]" or "[v6]:port", without the port.
std::string_view host_part(std::string_view s) {
  std::size_t colon = s.rfind(':');
  std::size_t bracket = s.rfind(']');
  if (colon != std::string_view::npos &&
      (bracket == std::string_view::npos || colon > bracket))
    s.remove_suffix(s.size() - colon);
  return s;
}

bool same_host(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool cross_site(std::optional<std::string_view> origin,
                std::optional<std::string_view> fetch_site,
                std::string_view host) {
  if (origin) {
    // scheme "://" host [":" port]; "null" and anything else without a
    // host is no origin of this site.
    std::string_view o = *origin;
    std::size_t sep = o.find("://");
    if (sep == std::string_view::npos) return true;
    o.remove_prefix(sep + 3);
    std::string_view own = host_part(host);
    return own.empty() || !same_host(host_part(o), own);
  }
  return fetch_site == "cross-site";
}

}  // namespace cgi
