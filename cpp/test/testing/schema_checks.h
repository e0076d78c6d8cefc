// Checks over the wire schemas compiled into the library: the interface and procedure ids of
// every service method, the secret option on fields that hold secrets, and byte-for-byte
// agreement of our encoding with protoc's for the same text form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

namespace kelvane::testing {

// The descriptor of a schema compiled into the library, by its path under interface/ (for
// example "registry/DIRVOLUMES.proto"); null when there is none.
const google::protobuf::FileDescriptor* FindSchemaFile(const std::string& path);

// One method of a service as the wire defines it.
struct MethodIdsRow {
  std::string service;  // full name, for example "kelvane.dir.VolumeRegistry"
  uint32_t interface_id = 0;
  std::string method;
  uint32_t proc_id = 0;
  bool data_in = false;
  bool data_out = false;
};

// Every disagreement between `table` and the compiled services it names, one line each: a
// service or method that is missing, other ids or data flags, and a method of a named service
// that the table leaves out. Empty when they agree.
std::vector<std::string> CompareMethodIds(const std::vector<MethodIdsRow>& table);

// True when a field name reads like a secret: a word (between "_") such as password,
// passphrase, secret, token, credential(s), or key material ("key" as the last word,
// "private_key", "secret_key").
bool LooksSecret(const std::string& field_name);

// Full names of the fields of `file` (nested messages included) whose names look secret but
// that lack the is_secret option, leaving out the full names in `reviewed` (look-alikes that
// hold no secret, such as ids).
std::vector<std::string> SecretLookingFieldsWithoutOption(
    const google::protobuf::FileDescriptor* file, const std::vector<std::string>& reviewed);

// Full names of the fields of `file` (nested messages included) that carry is_secret.
std::vector<std::string> SecretFields(const google::protobuf::FileDescriptor* file);

// The bytes `protoc --encode=<full_type>` writes for `text_format`, compiled from the schemas
// under interface/; fails the test (and returns "") when protoc fails.
std::string ProtocEncode(const std::string& proto_path, const std::string& full_type,
                         const std::string& text_format);

// The bytes the library's generated class writes for the same text form; fails the test
// (and returns "") when the type is unknown or the text does not parse.
std::string EncodeWithLibrary(const std::string& full_type, const std::string& text_format);

}  // namespace kelvane::testing
