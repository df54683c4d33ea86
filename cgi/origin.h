// Where a browser says a request came from, for a page that must not act on
// a form another site sent.
#pragma once

#include <optional>
#include <string_view>

namespace cgi {

// Whether the request's Origin header (RFC 6454) or, without one, its
// Sec-Fetch-Site header (Fetch Metadata) says another site sent it, given
// the Host header. Origin names another site when it is "null" or its host
// differs from Host's; ports do not count, as cookies do not keep them
// apart (and Debian's nginx passes Host without its port). Without either
// header (curl, old browsers) nothing is said, and the request is taken as
// the site's own.
//   cross_site("http://evil.example", {}, "site:8080") is true;
//   cross_site("http://site:8080", {}, "site") is false;
//   cross_site({}, "cross-site", "site") is true;
//   cross_site({}, "same-origin", "site") and cross_site({}, {}, "site")
//   are false.
bool cross_site(std::optional<std::string_view> origin,
                std::optional<std::string_view> fetch_site,
                std::string_view host);

}  // namespace cgi
