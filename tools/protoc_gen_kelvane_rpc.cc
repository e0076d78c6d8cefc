// protoc plugin that writes the service clients of the library: for a schema file
// "<dir>/<stem>.proto" it writes "<dir>/<stem>.rpc.h" and "<dir>/<stem>.rpc.cc" with one client
// class per service that has an interface id. A client owns its kelvane::RpcChannel and turns
// every method into one SendRequest call; see the comment written into each header.
//
// Parameters (--kelvane-rpc_opt=...): "exclude=<full service name>", any number of times, names
// services that get no client. A service without an interface id gets none either; a method
// without a procedure id, or with both data options, fails the generation.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
using google::protobuf::compiler::GeneratorContext;
using google::protobuf::io::Printer;

constexpr char kOptionPackage[] = "kelvane.pbrpc.";

// The plugin's descriptor pool does not know our option extensions as compiled types, so their
// values stay unknown fields of the options messages; the extension's number comes from the
// schema that declares it, which every file using the option imports.
std::optional<uint64_t> ReadOption(const FileDescriptor* file, const Message& options,
                                   const std::string& name, FieldDescriptor::Type type) {
  const FieldDescriptor* extension =
      file->pool()->FindExtensionByName(std::string(kOptionPackage) + name);
  if (extension == nullptr || extension->type() != type) {
    return std::nullopt;
  }
  const UnknownFieldSet& unknown = options.GetReflection()->GetUnknownFields(options);
  std::optional<uint64_t> value;
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& field = unknown.field(i);
    if (field.number() != extension->number()) {
      continue;
    }
    // The last occurrence wins, as for any scalar field.
    if (field.type() == UnknownField::TYPE_FIXED32) {
      value = field.fixed32();
    } else if (field.type() == UnknownField::TYPE_VARINT) {
      value = field.varint();
    }
  }
  return value;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string CppNamespace(const FileDescriptor* file) {
  return Replace(file->package(), ".", "::");
}

// The class protoc's C++ generator gives a message: nested names joined by '_'.
std::string CppClassName(const Descriptor* message) {
  std::string name = message->full_name();
  const std::string& package = message->file()->package();
  if (!package.empty()) {
    name = name.substr(package.size() + 1);
  }
  name = Replace(name, ".", "_");
  return package.empty() ? "::" + name : "::" + CppNamespace(message->file()) + "::" + name;
}

std::string StripProto(const std::string& file_name) {
  const std::string suffix = ".proto";
  if (file_name.size() >= suffix.size() &&
      file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return file_name.substr(0, file_name.size() - suffix.size());
  }
  return file_name;
}

enum class DataShape { kNone, kDataIn, kDataOut };

struct Method {
  const MethodDescriptor* descriptor;
  uint32_t proc_id;
  DataShape shape;
};

struct Service {
  const ServiceDescriptor* descriptor;
  uint32_t interface_id;
  std::vector<Method> methods;
};

class RpcClientGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& parameter,
                GeneratorContext* context, std::string* error) const override {
    std::set<std::string> excluded;
    std::vector<std::pair<std::string, std::string>> options;
    google::protobuf::compiler::ParseGeneratorParameter(parameter, &options);
    for (const auto& [key, value] : options) {
      if (key != "exclude" || value.empty()) {
        *error = "unknown parameter \"" + key + "=" + value + "\"";
        return false;
      }
      excluded.insert(value);
    }

    std::vector<Service> services;
    for (int i = 0; i < file->service_count(); ++i) {
      const ServiceDescriptor* service = file->service(i);
      if (excluded.contains(service->full_name())) {
        continue;
      }
      std::optional<uint64_t> interface_id =
          ReadOption(file, service->options(), "interface_id", FieldDescriptor::TYPE_FIXED32);
      if (!interface_id) {
        continue;
      }
      Service generated{service, static_cast<uint32_t>(*interface_id), {}};
      for (int m = 0; m < service->method_count(); ++m) {
        const MethodDescriptor* method = service->method(m);
        if (method->client_streaming() || method->server_streaming()) {
          *error = method->full_name() + ": streaming methods cannot be sent as one call";
          return false;
        }
        std::optional<uint64_t> proc_id =
            ReadOption(file, method->options(), "proc_id", FieldDescriptor::TYPE_FIXED32);
        if (!proc_id) {
          *error = method->full_name() + " has no proc_id";
          return false;
        }
        const bool data_in =
            ReadOption(file, method->options(), "data_in", FieldDescriptor::TYPE_BOOL)
                .value_or(0) != 0;
        const bool data_out =
            ReadOption(file, method->options(), "data_out", FieldDescriptor::TYPE_BOOL)
                .value_or(0) != 0;
        if (data_in && data_out) {
          *error = method->full_name() + " has both data_in and data_out";
          return false;
        }
        generated.methods.push_back(
            {method, static_cast<uint32_t>(*proc_id),
             data_in ? DataShape::kDataIn : (data_out ? DataShape::kDataOut : DataShape::kNone)});
      }
      services.push_back(std::move(generated));
    }

    const std::string stem = StripProto(file->name());
    WriteHeader(file, stem, services, context);
    WriteSource(file, stem, services, context);
    return true;
  }

 private:
  static std::map<std::string, std::string> MethodVariables(const Service& service,
                                                            const Method& method) {
    return {{"name", method.descriptor->name()},
            {"service", service.descriptor->name()},
            {"request", CppClassName(method.descriptor->input_type())},
            {"response", CppClassName(method.descriptor->output_type())},
            {"proc_id", std::to_string(method.proc_id)}};
  }

  static void PrintSignature(Printer& out, const Service& service, const Method& method,
                             const std::string& qualifier) {
    std::map<std::string, std::string> vars = MethodVariables(service, method);
    vars["qualifier"] = qualifier;
    out.Print(vars,
              "void $qualifier$$name$(::kelvane::RpcControl* control, const $request$* request,\n"
              "    $response$* response");
    if (method.shape == DataShape::kDataIn) {
      out.Print(", const std::vector<::kelvane::BufferView>& data");
    } else if (method.shape == DataShape::kDataOut) {
      out.Print(", uint32_t estimated_response_data_size");
    }
    out.Print(")");
  }

  static void WriteHeader(const FileDescriptor* file, const std::string& stem,
                          const std::vector<Service>& services, GeneratorContext* context) {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> stream(
        context->Open(stem + ".rpc.h"));
    Printer out(stream.get(), '$');
    out.Print(
        "// Service clients of $file$, written by protoc-gen-kelvane-rpc. Do not edit.\n"
        "//\n"
        "// A client owns the channel given to its constructor and deletes it when destroyed.\n"
        "// Each method stores `response` on `control` and starts the call on the channel with\n"
        "// the name \"Service::method\", the interface and procedure ids, the request and, for\n"
        "// methods with data, the caller's data list or expected response data size (0: not\n"
        "// stated). The call completes on `control`; request and response must live until then.\n"
        "// A client holds no state of its own: it is as thread-safe as its channel.\n"
        "#pragma once\n"
        "\n"
        "#include <cstdint>\n"
        "#include <memory>\n"
        "#include <vector>\n"
        "\n"
        "#include \"net/buffer_view.h\"\n"
        "#include \"$stem$.pb.h\"\n"
        "\n"
        "namespace kelvane {\n"
        "class RpcChannel;\n"
        "class RpcControl;\n"
        "}  // namespace kelvane\n",
        "file", file->name(), "stem", stem);
    const std::string ns = CppNamespace(file);
    if (services.empty()) {
      return;
    }
    if (!ns.empty()) {
      out.Print("\nnamespace $ns$ {\n", "ns", ns);
    }
    for (const Service& service : services) {
      out.Print(
          "\nclass $class$ {\n"
          " public:\n"
          "  static constexpr uint32_t kInterfaceId = $interface_id$;\n"
          "  static constexpr int kMethodCount = $count$;\n"
          "\n"
          "  // Takes ownership of `channel`.\n"
          "  explicit $class$(::kelvane::RpcChannel* channel);\n"
          "  virtual ~$class$();\n"
          "  $class$(const $class$&) = delete;\n"
          "  $class$& operator=(const $class$&) = delete;\n"
          "\n"
          "  virtual ::kelvane::RpcChannel* channel();\n",
          "class", service.descriptor->name(), "interface_id",
          std::to_string(service.interface_id), "count", std::to_string(service.methods.size()));
      for (const Method& method : service.methods) {
        out.Print("\n  virtual ");
        PrintSignature(out, service, method, "");
        out.Print(";\n");
      }
      // Members are destroyed in reverse order: the no-data list, then the channel.
      out.Print(
          "\n"
          " private:\n"
          "  std::unique_ptr<::kelvane::RpcChannel> channel_;\n"
          "  // Always empty: the data of methods that send none.\n"
          "  const std::vector<::kelvane::BufferView> no_data_;\n"
          "};\n");
    }
    if (!ns.empty()) {
      out.Print("\n}  // namespace $ns$\n", "ns", ns);
    }
  }

  static void WriteSource(const FileDescriptor* file, const std::string& stem,
                          const std::vector<Service>& services, GeneratorContext* context) {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> stream(
        context->Open(stem + ".rpc.cc"));
    Printer out(stream.get(), '$');
    out.Print(
        "// Service clients of $file$, written by protoc-gen-kelvane-rpc. Do not edit.\n"
        "#include \"$stem$.rpc.h\"\n",
        "file", file->name(), "stem", stem);
    if (services.empty()) {
      return;
    }
    out.Print(
        "\n"
        "#include \"rpc/rpc_channel_interface.h\"\n"
        "#include \"rpc/rpc_control.h\"\n");
    const std::string ns = CppNamespace(file);
    if (!ns.empty()) {
      out.Print("\nnamespace $ns$ {\n", "ns", ns);
    }
    for (const Service& service : services) {
      out.Print(
          "\n"
          "$class$::$class$(::kelvane::RpcChannel* channel) : channel_(channel) {}\n"
          "\n"
          "$class$::~$class$() = default;\n"
          "\n"
          "::kelvane::RpcChannel* $class$::channel() { return channel_.get(); }\n",
          "class", service.descriptor->name());
      for (const Method& method : service.methods) {
        out.Print("\n");
        PrintSignature(out, service, method, service.descriptor->name() + "::");
        std::map<std::string, std::string> vars = MethodVariables(service, method);
        vars["data"] = method.shape == DataShape::kDataIn ? "data" : "no_data_";
        vars["size"] = method.shape == DataShape::kDataOut ? "estimated_response_data_size" : "0";
        vars["interface_id"] = std::to_string(service.interface_id);
        out.Print(vars,
                  " {\n"
                  "  control->SetResponseMessage(response);\n"
                  "  channel_->SendRequest(\"$service$::$name$\", $interface_id$, $proc_id$, "
                  "*request, $data$,\n"
                  "                        control, $size$);\n"
                  "}\n");
      }
    }
    if (!ns.empty()) {
      out.Print("\n}  // namespace $ns$\n", "ns", ns);
    }
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  RpcClientGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
