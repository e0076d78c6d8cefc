/*
 * Tests named, typed constants that enter a global registry when constructed and can be read and
 * set through their text form. The constants at namespace scope register while the program loads
 * and are shared by the tests, so a value set in one test stays until something sets it again. One
 * test drives them through their common interface, others through the global functions that find a
 * constant by name.
 */
#include "base/global_constant.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelvane {
namespace global_constant_test {

GlobalConstant<bool> kTestBool("test.gc.bool", false, "bool");
GlobalConstant<int> kTestInt("test.gc.int", 3, "int");
GlobalConstant<unsigned int> kTestUnsigned("test.gc.unsigned", 1, "unsigned");
GlobalConstant<long> kTestLong("test.gc.long", 5, "long");
GlobalConstant<float> kTestFloat("test.gc.float", 0.5f, "float");
GlobalConstant<double> kTestDouble("test.gc.double", 0.9, "double");
GlobalConstant<char> kTestChar("test.gc.char", '#', "char");
GlobalConstant<std::string> kTestText("test.gc.text", "a", "text");
// Can be set by name like the others but is absent from GetInternalOptions(), as the registry test
// checks.
GlobalConstant<int> kTestHidden("test.featureManager.x", 1, "no option");

// Rows run in order on shared constants, and a refused text must leave the earlier value: once
// -9000000000 is taken, "1.5" is refused and the long still reads -9000000000. A bool takes each
// of these texts but becomes true only where lower-case "true" occurs in it, so "untrue" gives 1
// while "1" and "TRUE" give 0. The unsigned -1 wraps to 4294967295.
TEST(GlobalConstantTest, TypedParsingOfValueTexts) {
  struct Case {
    GlobalConstantInterface* constant;
    const char* text;
    bool taken;
    const char* value;
  } cases[] = {
      {&kTestBool, "1", true, "0"},          {&kTestBool, "true", true, "1"},
      {&kTestBool, "untrue", true, "1"},     {&kTestBool, "TRUE", true, "0"},
      {&kTestInt, "", false, "3"},           {&kTestInt, " 5", false, "3"},
      {&kTestInt, "2147483648", false, "3"}, {&kTestInt, "+7", true, "7"},
      {&kTestInt, "-2147483648", true, "-2147483648"},
      {&kTestUnsigned, "-1", true, "4294967295"},
      {&kTestLong, "-9000000000", true, "-9000000000"},
      {&kTestLong, "1.5", false, "-9000000000"},
      {&kTestFloat, "0.25", true, "0.250000"},
      {&kTestFloat, "x", false, "0.250000"},
      {&kTestChar, "#", true, "35"},         {&kTestChar, "35", false, "35"},
      {&kTestText, "", true, ""},            {&kTestText, "b c", true, "b c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.constant->SetValueFromString(c.text), c.taken)
        << c.constant->GetName() << " <- '" << c.text << "'";
    EXPECT_EQ(c.constant->GetValueAsString(), c.value) << c.constant->GetName();
  }
  // A char is shown as its character code, 35 for '#', though it is set from the character itself.
  EXPECT_EQ(kTestChar.GetDefaultValueAsString(), "35");
}

TEST(GlobalConstantTest, DoubleDefaultTextAndIsDefault) {
  EXPECT_EQ(kTestDouble.GetDefaultValueAsString(), "0.900000");
  EXPECT_TRUE(kTestDouble.IsDefault());
  EXPECT_TRUE(SetGlobalConstantValue("test.gc.double", "0.9000001"));
  // The text has six decimals, so 0.9000001 prints like the default; IsDefault() still tells the
  // two apart.
  EXPECT_EQ(kTestDouble.GetValueAsString(), "0.900000");
  EXPECT_FALSE(kTestDouble.IsDefault());
  // Puts back the default that the first checks of this test expect.
  kTestDouble.Set(0.9);
}

TEST(GlobalConstantTest, RegistryIsOrderedAndLooksUpExactNames) {
  EXPECT_FALSE(SetGlobalConstantValue("TEST.GC.INT", "1"));
  EXPECT_FALSE(SetGlobalConstantValue("test.gc.absent", "1"));
  EXPECT_TRUE(SetGlobalConstantValue("test.featureManager.x", "4"));
  EXPECT_EQ(kTestHidden.Get(), 4);
  EXPECT_EQ(GetInternalOptions().find_nothrow("test.featureManager.x", false), nullptr);
  EXPECT_NE(GetInternalOptions().find_nothrow("test.gc.int", false), nullptr);
  // The empty string sorts before any name, so the first comparison holds. Strict order also rules
  // out duplicates.
  std::string previous;
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    EXPECT_LT(previous, constant->GetName());
    previous = constant->GetName();
  }
  EXPECT_EQ(GetGlobalConstantDefaultValue("test.gc.text"), "a");
}

TEST(GlobalConstantTest, DefaultValueOfAnUnknownNameIsFatal) {
  // The call runs in a child process, so its abort does not end the test program. The message is a
  // regular expression, hence the escaped parentheses.
  EXPECT_DEATH(GetGlobalConstantDefaultValue("test.gc.absent"),
               "Assertion has failed constant != GetGlobalConstants\\(\\)->end\\(\\): "
               "test.gc.absent");
}

TEST(GlobalConstantTest, SecondConstantWithTheSameNameThrows) {
  // The registry never forgets a constant, so the first one must outlive the test.
  static auto* first = new GlobalConstant<int>("a.b", 1, "first");
  EXPECT_EQ(first->Get(), 1);
  try {
    GlobalConstant<int> second("a.b", 2, "second");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "GlobalConstant with name a.b already exists");
  }
}

}  // namespace global_constant_test
}  // namespace kelvane
