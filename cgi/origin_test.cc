/*
 * Runs cross_site() over a table of Origin, Sec-Fetch-Site and Host values, each row with the
 * verdict wanted, and prints all three headers when one fails.
 */
#include "cgi/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using std::nullopt;

TEST(CrossSite, Table) {
  struct Case {
    // An empty string is a header that was sent, nullopt one that was not: "" has no "://" and
    // counts as another site, while nullopt leaves the verdict to fetch_site.
    std::optional<std::string_view> origin;
    std::optional<std::string_view> fetch_site;
    // Only a colon after "]" starts a port, so "[2001:db8::1]" stays whole. An empty Host matches
    // no Origin.
    std::string_view host;
    bool cross;
  } cases[] = {
      {"http://site:8080", nullopt, "site:8080", false},
      {"http://site:8080", nullopt, "site", false},
      {"https://site", nullopt, "site:443", false},
      {"http://SITE:8080", nullopt, "site:8080", false},
      {"http://[2001:db8::1]:8080", nullopt, "[2001:db8::1]", false},
      {"http://127.0.0.1:8080", "same-origin", "127.0.0.1:8080", false},
      {"http://evil.example", nullopt, "site:8080", true},
      {"http://site.evil.example", nullopt, "site", true},
      {"http://[2001:db8::2]:8080", nullopt, "[2001:db8::1]:8080", true},
      {"null", nullopt, "site", true},
      {"", nullopt, "site", true},
      {"http://site", nullopt, "", true},
      // Origin, when sent, is what counts.
      {"http://evil.example", "same-origin", "site", true},
      {nullopt, "cross-site", "site", true},
      {nullopt, "same-site", "site", false},
      {nullopt, "same-origin", "site", false},
      {nullopt, "none", "site", false},
      {nullopt, nullopt, "site", false},
      {nullopt, nullopt, "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cgi::cross_site(c.origin, c.fetch_site, c.host), c.cross)
        << "Origin " << c.origin.value_or("(none)") << ", Sec-Fetch-Site "
        << c.fetch_site.value_or("(none)") << ", Host " << c.host;
}

}  // namespace
