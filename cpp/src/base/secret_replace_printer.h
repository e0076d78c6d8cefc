// Text form of protobuf messages for people (logs, status pages, trace events) in which the
// value of every string or bytes field marked is_secret in its schema is replaced by a mask.
// Numbers, bools and enums are never masked; a secret message-typed field shows its members,
// each masked by its own marking.
#pragma once

#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

namespace kelvane::rpc {

// What a secret value prints as (quoted like any string).
inline constexpr char kSecretMask[] = "-----SECRET_REMOVED-----";

// A field-value printer for one TextFormat::Printer. The printer announces each field's name
// before its value (each element of a repeated field included), so the secret flag set there
// always describes the value that follows. Not for use by two printers at once.
class SecretReplacePrinter : public google::protobuf::TextFormat::FastFieldValuePrinter {
 public:
  SecretReplacePrinter() = default;
  ~SecretReplacePrinter() override;

  void PrintFieldName(const google::protobuf::Message& message,
                      const google::protobuf::Reflection* reflection,
                      const google::protobuf::FieldDescriptor* field,
                      google::protobuf::TextFormat::BaseTextGenerator* generator) const override;
  void PrintFieldName(const google::protobuf::Message& message, int field_index, int field_count,
                      const google::protobuf::Reflection* reflection,
                      const google::protobuf::FieldDescriptor* field,
                      google::protobuf::TextFormat::BaseTextGenerator* generator) const override;
  void PrintString(const std::string& value,
                   google::protobuf::TextFormat::BaseTextGenerator* generator) const override;
  void PrintBytes(const std::string& value,
                  google::protobuf::TextFormat::BaseTextGenerator* generator) const override;

 private:
  // Whether the field whose value comes next is secret; written by the const print calls.
  mutable bool secret_ = false;
};

// The whole message as text (one line or several), secrets masked, Any fields expanded.
std::string MessageToMaskedText(const google::protobuf::Message& message, bool single_line);

}  // namespace kelvane::rpc
