/*
 * Checks the splitting of a query string into name/value fields, and the cookie marker that ends a
 * session. Each test walks a table of inputs with their expected results and streams the input
 * into the failure message, so a failing row names itself.
 */
#include "cgi/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/session.h"

namespace {

// Copies each view into a string, so that the results compare with a List and print on failure.
std::vector<std::string> fields(std::string_view q) {
  std::vector<std::string> out;
  cgi::for_each_field(q, [&](std::string_view f) { out.emplace_back(f); });
  return out;
}

using List = std::vector<std::string>;

// Separators are never merged: "a\n\n&b" has three, so four fields, two of them empty.
TEST(Fields, SplitAtAmpersandAndLineFeed) {
  const struct {
    std::string_view query;
    List want;
  } cases[] = {
      {"", {""}},
      {"&", {"", ""}},
      {"a=1", {"a=1"}},
      {"a=1&b=2", {"a=1", "b=2"}},
      {"a=1&&b=2", {"a=1", "", "b=2"}},
      {"&a=1&", {"", "a=1", ""}},
      {"a=1\nb=2", {"a=1", "b=2"}},
      {"a\n\n&b", {"a", "", "", "b"}},
      {"a=1;b=2", {"a=1;b=2"}},
      {"a=1\rb=2", {"a=1\rb=2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.query), c.want) << c.query;
}

// In "==a==b==c" the leading run is skipped, "a" ends at the next "=", the second run is skipped,
// "b" ends likewise and "c" is dropped.
TEST(Fields, NameAndValue) {
  const struct {
    std::string_view field, name, value;
    bool complete;  // a row of query-mirror, not an "<empty field>"
  } cases[] = {
      {"a=1", "a", "1", true},
      {"a==1", "a", "1", true},
      {"a=1=2", "a", "1", true},
      {"=1=2", "1", "2", true},
      {"=1", "1", "", false},
      {"a", "a", "", false},
      {"a=", "a", "", false},
      {"", "", "", false},
      {"===", "", "", false},
      {"==a==b==c", "a", "b", true},
      {"a%20b=c+d", "a%20b", "c+d", true},
  };
  for (const auto& c : cases) {
    cgi::Field f = cgi::parse_field(c.field);
    EXPECT_EQ(f.name, c.name) << c.field;
    EXPECT_EQ(f.value, c.value) << c.field;
    EXPECT_EQ(f.complete(), c.complete) << c.field;
  }
}

// The marker counts even inside a longer word, as in "undestroyed".
TEST(Session, MarkerAnywhereCaseSensitive) {
  const struct {
    std::string_view cookie;
    bool ended;
  } cases[] = {
      {"", false},
      {"username=Ann", false},
      {"username=Ann; destroyed", true},
      {"destroyed", true},
      {"=destroyed", true},
      {"note=undestroyed", true},
      {"Destroyed", false},
      {"destroye", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cgi::session_ended(c.cookie), c.ended) << c.cookie;
}

}  // namespace
