#include "metrics/qualifier_separator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvane {
namespace qualifier_separator_test {

TEST(QualifierSeparatorTest, SplitsAtEveryComma) {
  const struct {
    std::string qualifier;
    std::vector<std::string> elements;
  } kCases[] = {
      {"volume-uuid=a", {"volume-uuid=a"}},
      {"code=5,url=x", {"code=5", "url=x"}},
      {"a=1,b=2,c=", {"a=1", "b=2", "c="}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> elements(
        std::sregex_token_iterator(c.qualifier.begin(), c.qualifier.end(), kQualifierSeparator, -1),
        std::sregex_token_iterator());
    EXPECT_EQ(elements, c.elements) << c.qualifier;
  }
}

}  // namespace qualifier_separator_test
}  // namespace kelvane
