#include "options/config_file.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "testing/scoped_temp_dir.h"

namespace kelvane {
namespace config_file_test {

TEST(ConfigFileToTokensTest, Grammar) {
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> tokens;
  } kCases[] = {
      {"key and value, trimmed", "  log-level =  DEBUG \n", {"--log-level=DEBUG"}},
      {"bare switch", "no-atime\n", {"--no-atime"}},
      {"key with empty value", "cfg =\n", {"--cfg"}},
      {"value keeps later equals signs", "a = b=c\n", {"--a=b=c"}},
      {"comment and blank lines", "# log-level = DEBUG\n\n   \nx = 1\n", {"--x=1"}},
      {"indented hash is no comment", "  # a = b\n", {"--# a=b"}},
      {"section joins lines without breaks", "<ca>\nline one\n  line two\n</ca>\n",
       {"--ca=line one  line two"}},
      {"section keeps comments, blanks and tags as content",
       "<cert>\n# c\n\n<x>\n</cert>\n", {"--cert=# c<x>"}},
      {"indented tags", "   <ca>\nA\n   </ca>   \n", {"--ca=A"}},
      {"no final line break", "a = 1", {"--a=1"}},
      {"carriage return stays part of the value", "<ca>\nA\r\n</ca>\n", {"--ca=A\r"}},
      {"tokens in file order", "b = 2\n<ca>\nX\n</ca>\na\n", {"--b=2", "--ca=X", "--a"}},
      {"empty file", "", {}},
  };
  testing::ScopedTempDir dir;
  for (const auto& c : kCases) {
    const std::string path = dir.WriteFile("client.cfg", c.content);
    EXPECT_EQ(ConfigFileToTokens(path), c.tokens) << c.name;
  }
}

TEST(ConfigFileToTokensTest, Errors) {
  const struct {
    const char* name;
    std::string content;
    std::string message;
    bool invalid_argument;  // else InvalidCommandLineParametersException
  } kCases[] = {
      {"line starting with equals", "=x\n", "No key found in: =x", true},
      {"equals line inside a section", "<ca>\n=x\n</ca>\n", "No key found in: =x", true},
      {"text after opening tag", "<ca>x\n</ca>\n", "No text after tag 'ca' allowed: x", true},
      {"text after closing tag", "<ca>\nA\n</ca>y\n", "No text after tag 'ca' allowed: y",
       true},
      {"mismatched closing tag", "<ca>\nA\n</cert>\n",
       "Closing tag 'cert' does not match opening tag: ca", false},
      {"unclosed section", "<ca>\nA\n", "No closing tag found in config file for: ca", false},
  };
  testing::ScopedTempDir dir;
  for (const auto& c : kCases) {
    const std::string path = dir.WriteFile("client.cfg", c.content);
    try {
      ConfigFileToTokens(path);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_FALSE(c.invalid_argument) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.invalid_argument) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

TEST(ConfigFileToTokensTest, SecretMaterialNeverEntersAMessage) {
  const std::string kSecret = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC";
  const std::string kContents[] = {
      "<key>" + kSecret + "\n</key>\n",
      "<pkcs12>\n" + kSecret + "\n</pkcs12>" + kSecret + "\n",
      "<key>\n=" + kSecret + "\n</key>\n",
  };
  testing::ScopedTempDir dir;
  for (const std::string& content : kContents) {
    const std::string path = dir.WriteFile("client.cfg", content);
    try {
      ConfigFileToTokens(path);
      ADD_FAILURE() << content << ": no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("hidden"), std::string::npos) << e.what();
    }
  }
}

}  // namespace config_file_test
}  // namespace kelvane
