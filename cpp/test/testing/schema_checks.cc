/*
 * Checks compiled protobuf descriptors against a test's expectations and encodes one text form in
 * two ways for comparison. The descriptor checks look names up in the generated pool, which knows
 * only schemas linked into the program, and return findings for the caller to judge. The two
 * encoders record a test failure themselves and return an empty string: ProtocEncode runs the
 * external compiler on the schema sources, EncodeWithLibrary uses the linked classes.
 */
#include "testing/schema_checks.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "base/string_util.h"
#include "pbrpc/PBRPC.pb.h"
#include "testing/scoped_temp_dir.h"

extern char** environ;

namespace kelvane::testing {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Recurses into nested types, so fields are visited at every depth. A map field also brings a
// synthesized entry type, whose fields named key and value are passed to `f` as well.
void ForEachField(const Descriptor* message, const std::function<void(const FieldDescriptor*)>& f) {
  for (int i = 0; i < message->field_count(); ++i) f(message->field(i));
  for (int i = 0; i < message->nested_type_count(); ++i) ForEachField(message->nested_type(i), f);
}

void ForEachField(const FileDescriptor* file, const std::function<void(const FieldDescriptor*)>& f) {
  for (int i = 0; i < file->message_type_count(); ++i) ForEachField(file->message_type(i), f);
}

bool IsSecret(const FieldDescriptor* field) {
  return field->options().GetExtension(kelvane::pbrpc::is_secret);
}

std::string Describe(const MethodIdsRow& row) {
  std::ostringstream text;
  text << row.service << "." << row.method << " (interface " << row.interface_id << ", proc "
       << row.proc_id << ", data_in " << row.data_in << ", data_out " << row.data_out << ")";
  return text.str();
}

}  // namespace

const FileDescriptor* FindSchemaFile(const std::string& path) {
  return DescriptorPool::generated_pool()->FindFileByName(path);
}

std::vector<std::string> CompareMethodIds(const std::vector<MethodIdsRow>& table) {
  std::vector<std::string> problems;
  std::map<std::string, std::set<std::string>> listed;
  for (const MethodIdsRow& row : table) {
    // Recorded before the lookups; the map lets the second pass visit a service once, however many
    // rows name it.
    listed[row.service].insert(row.method);
    const auto* service = DescriptorPool::generated_pool()->FindServiceByName(row.service);
    if (service == nullptr) {
      problems.push_back("no service " + row.service);
      continue;
    }
    const auto* method = service->FindMethodByName(row.method);
    if (method == nullptr) {
      problems.push_back("no method " + row.service + "." + row.method);
      continue;
    }
    MethodIdsRow actual{row.service,
                        service->options().GetExtension(kelvane::pbrpc::interface_id),
                        row.method,
                        method->options().GetExtension(kelvane::pbrpc::proc_id),
                        method->options().GetExtension(kelvane::pbrpc::data_in),
                        method->options().GetExtension(kelvane::pbrpc::data_out)};
    if (actual.interface_id != row.interface_id || actual.proc_id != row.proc_id ||
        actual.data_in != row.data_in || actual.data_out != row.data_out) {
      problems.push_back("expected " + Describe(row) + ", schema has " + Describe(actual));
    }
  }
  // The reverse check. If a row says Opne for Open, the first pass reports Opne as unknown and
  // this one reports Open as left out, so one typo gives two lines.
  for (const auto& [name, methods] : listed) {
    const auto* service = DescriptorPool::generated_pool()->FindServiceByName(name);
    // Already reported above, once per row.
    if (service == nullptr) continue;
    for (int i = 0; i < service->method_count(); ++i) {
      if (!methods.contains(service->method(i)->name())) {
        problems.push_back("not in the table: " + service->method(i)->full_name());
      }
    }
  }
  return problems;
}

// Compares whole lower-cased words: "Session_Token" matches through "token", while "tokenizer"
// does not. "key" counts only at the end, so "public_key" matches and "key_id" does not; the
// substring tests still catch "private_key_path".
bool LooksSecret(const std::string& field_name) {
  static const std::set<std::string> kSecretWords = {
      "password", "passwd", "passphrase", "secret", "secrets", "token", "tokens",
      "credential", "credentials"};
  std::string name = field_name;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::vector<std::string> words = SplitStringSkipEmpty(name, "_");
  for (const std::string& word : words) {
    if (kSecretWords.contains(word)) return true;
  }
  if (!words.empty() && words.back() == "key") return true;
  return name.find("private_key") != std::string::npos ||
         name.find("secret_key") != std::string::npos;
}

std::vector<std::string> SecretLookingFieldsWithoutOption(const FileDescriptor* file,
                                                          const std::vector<std::string>& reviewed) {
  std::vector<std::string> result;
  const std::set<std::string> skip(reviewed.begin(), reviewed.end());
  ForEachField(file, [&](const FieldDescriptor* field) {
    // The key field of a map entry looks secret by its name, so it is reported unless `reviewed`
    // lists it or it carries the option.
    if (LooksSecret(field->name()) && !IsSecret(field) && !skip.contains(field->full_name())) {
      result.push_back(field->full_name());
    }
  });
  return result;
}

std::vector<std::string> SecretFields(const FileDescriptor* file) {
  std::vector<std::string> result;
  ForEachField(file, [&](const FieldDescriptor* field) {
    if (IsSecret(field)) result.push_back(field->full_name());
  });
  return result;
}

std::string ProtocEncode(const std::string& proto_path, const std::string& full_type,
                         const std::string& text_format) {
  // Holds the three redirected files; its destructor removes them after the return value has been
  // read.
  ScopedTempDir dir;
  const std::string input = dir.WriteFile("input.txt", text_format);
  const std::string output = dir.path() + "/output.bin";
  const std::string errors = dir.path() + "/errors.txt";
  std::vector<std::string> args = {"protoc", "--encode=" + full_type,
                                   "-I", std::string(KELVANE_SOURCE_DIR) + "/interface",
                                   "-I", "/usr/include", proto_path};
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads the text form on stdin and writes the message to stdout; stderr gets its own
  // file so that diagnostics do not mix with the bytes.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int spawn_error = posix_spawnp(&pid, "protoc", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (spawn_error != 0) {
    ADD_FAILURE() << "cannot start protoc: " << spawn_error;
    return "";
  }
  int status = 0;
  // A signal can interrupt the wait; without the retry, `status` would be examined before the
  // child had ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "protoc --encode=" << full_type << " failed: " << ScopedTempDir::ReadFile(errors);
    return "";
  }
  // Empty bytes can also be a valid result, since a message with no fields set encodes to nothing;
  // the recorded failure tells the cases apart.
  return ScopedTempDir::ReadFile(output);
}

std::string EncodeWithLibrary(const std::string& full_type, const std::string& text_format) {
  const Descriptor* type = DescriptorPool::generated_pool()->FindMessageTypeByName(full_type);
  if (type == nullptr) {
    ADD_FAILURE() << "no message type " << full_type;
    return "";
  }
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  // The factory keeps ownership of the prototype; the instance from New() is ours to delete.
  std::unique_ptr<google::protobuf::Message> message(prototype->New());
  if (!google::protobuf::TextFormat::ParseFromString(text_format, message.get())) {
    ADD_FAILURE() << "text does not parse as " << full_type << ": " << text_format;
    return "";
  }
  std::string bytes;
  EXPECT_TRUE(message->SerializeToString(&bytes));
  return bytes;
}

}  // namespace kelvane::testing
