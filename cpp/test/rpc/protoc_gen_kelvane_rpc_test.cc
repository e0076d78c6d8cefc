// The service-client generator run by protoc on small schemas: which services get a client, the
// C++ names it writes, and the schemas it refuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "testing/scoped_child_process.h"
#include "testing/scoped_temp_dir.h"

namespace kelvane {
namespace protoc_gen_kelvane_rpc_test {

// Runs the real protoc with the plugin on schema text and checks what comes out. Each test hands a
// schema to RunGenerator, which works in a temporary directory of its own and returns the exit
// outcome, the error output and both generated files as strings. The tests then search those
// strings for fragments, so the spacing and line breaks of the generated code matter wherever a
// fragment spans them.
struct GeneratorRun {
  bool succeeded;
  std::string errors;
  std::string header;
  std::string source;
};

// `options` is pasted directly behind the output directory, so it must be empty or start with a
// space; otherwise it would become part of the path.
GeneratorRun RunGenerator(const std::string& schema, const std::string& options) {
  testing::ScopedTempDir dir;
  dir.WriteFile("test.proto", schema);
  // A shell runs the command because of the `2>` redirection. The first -I lets the schema import
  // pbrpc/PBRPC.proto; the second makes the schema known as plain test.proto, which gives the
  // output names test.rpc.h and test.rpc.cc.
  const std::string command =
      std::string(KELVANE_PROTOC) + " --plugin=protoc-gen-kelvane-rpc=" + KELVANE_RPC_PLUGIN +
      " --kelvane-rpc_out=" + dir.path() + options + " -I " + KELVANE_SOURCE_DIR +
      "/interface -I " + dir.path() + " " + dir.path() + "/test.proto 2> " + dir.path() +
      "/errors";
  testing::ScopedChildProcess protoc({"/bin/sh", "-c", command}, {});
  // The files are read only after protoc has ended, when they are complete.
  const int status = protoc.Wait();
  // The exit status has meaning only after a normal exit, so WIFEXITED is asked first; a protoc
  // killed by a signal counts as failed.
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0,
          testing::ScopedTempDir::ReadFile(dir.path() + "/errors"),
          testing::ScopedTempDir::ReadFile(dir.path() + "/test.rpc.h"),
          testing::ScopedTempDir::ReadFile(dir.path() + "/test.rpc.cc")};
}

// The two-part package and the nested message exercise name translation: Outer.Inner must come out
// as ::demo::sub::Outer_Inner.
const char kPrologue[] =
    "syntax = \"proto2\";\n"
    "package demo.sub;\n"
    "import \"pbrpc/PBRPC.proto\";\n"
    "message Outer { message Inner {} }\n"
    "message Plain {}\n";

// The proc_ids 9, 4 and 5 are neither consecutive nor sorted, so numbering methods by position
// would fail here. The three methods cover a plain call, one with data_in and one with data_out.
TEST(ProtocGenKelvaneRpcTest, WritesClientsOfServicesWithAnInterfaceId) {
  const GeneratorRun run = RunGenerator(
      std::string(kPrologue) +
          "service Kept {\n"
          "  option (kelvane.pbrpc.interface_id) = 777;\n"
          "  rpc get(Outer.Inner) returns (Plain) { option (kelvane.pbrpc.proc_id) = 9; }\n"
          "  rpc put(Plain) returns (Plain) {\n"
          "    option (kelvane.pbrpc.proc_id) = 4; option (kelvane.pbrpc.data_in) = true; }\n"
          "  rpc fetch(Plain) returns (Outer.Inner) {\n"
          "    option (kelvane.pbrpc.proc_id) = 5; option (kelvane.pbrpc.data_out) = true; }\n"
          "}\n"
          "service WithoutId {\n"
          "  rpc get(Plain) returns (Plain) { option (kelvane.pbrpc.proc_id) = 1; }\n"
          "}\n"
          "service Excluded {\n"
          "  option (kelvane.pbrpc.interface_id) = 778;\n"
          "  rpc get(Plain) returns (Plain) { option (kelvane.pbrpc.proc_id) = 1; }\n"
          "}\n",
      " --kelvane-rpc_opt=exclude=demo.sub.Excluded");
  ASSERT_TRUE(run.succeeded) << run.errors;
  for (const char* expected : {
           "namespace demo::sub {",
           "class Kept {",
           "static constexpr uint32_t kInterfaceId = 777;",
           "static constexpr int kMethodCount = 3;",
           "virtual void get(::kelvane::RpcControl* control, const ::demo::sub::Outer_Inner* "
           "request,\n    ::demo::sub::Plain* response);",
           "::demo::sub::Plain* response, const std::vector<::kelvane::BufferView>& data);",
           "::demo::sub::Outer_Inner* response, uint32_t estimated_response_data_size);",
       }) {
    EXPECT_NE(run.header.find(expected), std::string::npos) << expected << "\n" << run.header;
  }
  // Excluded has an interface_id, so only the exclude option keeps it out, while WithoutId is
  // dropped for lacking one.
  for (const char* absent : {"WithoutId", "Excluded"}) {
    EXPECT_EQ(run.header.find(absent), std::string::npos) << absent;
    EXPECT_EQ(run.source.find(absent), std::string::npos) << absent;
  }
  // Only put passes its caller's data, and only fetch passes a size estimate; the others send
  // no_data_ or 0 in those places.
  for (const char* expected : {
           "SendRequest(\"Kept::get\", 777, 9, *request, no_data_,\n"
           "                        control, 0);",
           "SendRequest(\"Kept::put\", 777, 4, *request, data,\n"
           "                        control, 0);",
           "SendRequest(\"Kept::fetch\", 777, 5, *request, no_data_,\n"
           "                        control, estimated_response_data_size);",
       }) {
    EXPECT_NE(run.source.find(expected), std::string::npos) << expected << "\n" << run.source;
  }
}

TEST(ProtocGenKelvaneRpcTest, RefusesMethodsItCannotSend) {
  // The first three cases each break one rule in the schema. The last has a valid service and
  // fails only through its option.
  struct Case {
    const char* service;
    const char* options;
    const char* error;
  } cases[] = {
      {"service S {\n  option (kelvane.pbrpc.interface_id) = 1;\n"
       "  rpc m(Plain) returns (Plain) {}\n}\n",
       "", "demo.sub.S.m has no proc_id"},
      {"service S {\n  option (kelvane.pbrpc.interface_id) = 1;\n"
       "  rpc m(Plain) returns (Plain) { option (kelvane.pbrpc.proc_id) = 1;\n"
       "    option (kelvane.pbrpc.data_in) = true; option (kelvane.pbrpc.data_out) = true; }\n}\n",
       "", "demo.sub.S.m has both data_in and data_out"},
      {"service S {\n  option (kelvane.pbrpc.interface_id) = 1;\n"
       "  rpc m(stream Plain) returns (Plain) { option (kelvane.pbrpc.proc_id) = 1; }\n}\n",
       "", "demo.sub.S.m: streaming methods cannot be sent as one call"},
      {"service S {\n  option (kelvane.pbrpc.interface_id) = 1;\n"
       "  rpc m(Plain) returns (Plain) { option (kelvane.pbrpc.proc_id) = 1; }\n}\n",
       " --kelvane-rpc_opt=skip=demo.sub.S", "unknown parameter \"skip=demo.sub.S\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const GeneratorRun run = RunGenerator(std::string(kPrologue) + c.service, c.options);
    EXPECT_FALSE(run.succeeded);
    // A substring is enough, since protoc may put its own text around the plugin's message.
    EXPECT_NE(run.errors.find(c.error), std::string::npos) << run.errors;
  }
}

}  // namespace protoc_gen_kelvane_rpc_test
}  // namespace kelvane
