// The golden cases under cases/ (see cases/README.md), for every test that
// sends them to a page one way or another.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"

namespace test {

struct Case {
  std::string page;
  std::filesystem::path dir;
};

// Shown in test names and failures instead of the object's bytes.
void PrintTo(const Case& c, std::ostream* os);

// Every case under CASES_DIR, once for each page it holds a response of, in
// the order of their folders.
std::vector<Case> all_cases();

// The case's request: its env file as entries, its stdin as the body.
Request request(const Case& c);

// The response the case wants of its page: PAGE.stdout or stdout, with
// PAGE's style sheet put back where it was left out.
std::string expected_stdout(const Case& c);

// The bytes of the case's file name, or absent when it has none.
std::string case_file(const Case& c, const char* name,
                      const std::string& absent = {});

// PAGE__CASE, with what gtest does not allow in a name made "_".
std::string case_name(const testing::TestParamInfo<Case>& info);

}  // namespace test
