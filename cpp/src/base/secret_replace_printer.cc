/*
 * Prints protobuf messages as text, with a mask in place of string and bytes values whose field is
 * marked is_secret. The name hooks run before a field's value is printed and note the mark in
 * `secret_`; the value hooks receive no field and rely on that note. Since the note lives in the
 * printer object, one instance must not serve two prints at once.
 */
#include "base/secret_replace_printer.h"

#include "pbrpc/PBRPC.pb.h"

namespace kelvane::rpc {

namespace {

bool IsSecretField(const google::protobuf::FieldDescriptor* field) {
  return field != nullptr && field->options().GetExtension(kelvane::pbrpc::is_secret);
}

}  // namespace

SecretReplacePrinter::~SecretReplacePrinter() = default;

void SecretReplacePrinter::PrintFieldName(
    const google::protobuf::Message& message, const google::protobuf::Reflection* reflection,
    const google::protobuf::FieldDescriptor* field,
    google::protobuf::TextFormat::BaseTextGenerator* generator) const {
  secret_ = IsSecretField(field);
  FastFieldValuePrinter::PrintFieldName(message, reflection, field, generator);
}

void SecretReplacePrinter::PrintFieldName(
    const google::protobuf::Message& message, int field_index, int field_count,
    const google::protobuf::Reflection* reflection, const google::protobuf::FieldDescriptor* field,
    google::protobuf::TextFormat::BaseTextGenerator* generator) const {
  secret_ = IsSecretField(field);
  FastFieldValuePrinter::PrintFieldName(message, field_index, field_count, reflection, field,
                                        generator);
}

void SecretReplacePrinter::PrintString(
    const std::string& value, google::protobuf::TextFormat::BaseTextGenerator* generator) const {
  FastFieldValuePrinter::PrintString(secret_ ? std::string(kSecretMask) : value, generator);
}

void SecretReplacePrinter::PrintBytes(
    const std::string& value, google::protobuf::TextFormat::BaseTextGenerator* generator) const {
  FastFieldValuePrinter::PrintBytes(secret_ ? std::string(kSecretMask) : value, generator);
}

// Builds a new printer for each call, so concurrent calls share no `secret_`.
std::string MessageToMaskedText(const google::protobuf::Message& message, bool single_line) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetDefaultFieldValuePrinter(new SecretReplacePrinter());  // owned by the printer
  printer.SetSingleLineMode(single_line);
  // Prints a resolvable Any payload field by field, so marked fields inside it reach the hooks
  // too.
  printer.SetExpandAny(true);
  std::string text;
  printer.PrintToString(message, &text);
  return text;
}

}  // namespace kelvane::rpc
