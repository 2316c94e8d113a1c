#pragma once
// Table cases for parameterized tests. A case struct carries a `name` and prints as it:
//
//   struct ParseCase {
//     const char* name;
//     ...
//     friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
//   };
//   INSTANTIATE_TEST_SUITE_P(Cases, ParseTest, ::testing::ValuesIn(kCases), support::CaseName());
//
// so that a failure reads "Cases/ParseTest.X/EmptyTarget, where GetParam() = EmptyTarget"
// instead of a dump of the struct's bytes. (The printer has to sit in the struct: GoogleTest
// finds it by argument-dependent lookup only.)
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace support {

// The case's name as a test name: letters, digits and underscores only.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    std::string out;
    for (char c : std::string_view(info.param.name)) {
      out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    }
    return out.empty() ? "case" + std::to_string(info.index) : out;
  }
};

}  // namespace support
