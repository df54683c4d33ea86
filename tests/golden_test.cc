// Golden responses: every folder under cases/GROUP/ is one request and the
// exact response it must give, to the page GROUP or to each page it holds a
// PAGE.stdout of. See cases/README.md for the files.
#include <gtest/gtest.h>

#include <string>

#include "cases.h"

namespace {

class Golden : public testing::TestWithParam<test::Case> {};

TEST_P(Golden, ResponseIsExact) {
  const test::Case& c = GetParam();
  test::Response got = test::run(test::page(c.page), test::request(c));

  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.status, std::stoi(test::case_file(c, "status", "0")));
  std::string want_out = test::expected_stdout(c);
  EXPECT_TRUE(want_out == got.out) << "stdout of " << c.dir << "\n"
                                   << test::difference(want_out, got.out);
  std::string want_err = test::case_file(c, "stderr");
  EXPECT_TRUE(want_err == got.err) << "stderr of " << c.dir << "\n"
                                   << test::difference(want_err, got.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, testing::ValuesIn(test::all_cases()),
                         test::case_name);

}  // namespace
