// The metadata service's schemas: the shared global types, the inode-level POSIX file service
// and the file-level service around open files.
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "testing/schema_checks.h"

namespace kelvane::testing {
namespace metadata_schema_test {

using google::protobuf::EnumDescriptor;

// Pins down the parts of the metadata schemas that other programs and stored data depend on:
// packages, procedure numbers, secret markings, required fields, flag bits and the bytes on the
// wire. This array drives the package and secret checks, while the encoding test names the schema
// of each sample itself. Descriptor checks go through the helpers of schema_checks.h, and the rest
// uses the generated classes directly. Samples travel from text form to bytes, are compared with
// the output of protoc, and are then parsed back and compared with the text again.
constexpr const char* kSchemaFiles[] = {"metadata/GlobalTypes.proto",
                                        "metadata/MRCLOWLEVEL.proto",
                                        "metadata/MRCHIGHLEVEL.proto"};

TEST(MetadataSchemaTest, FilesAreCompiledIntoTheLibraryWithTheirPackages) {
  for (const char* path : kSchemaFiles) {
    const auto* file = FindSchemaFile(path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->package(), "kelvane.pbrpc") << path;
    EXPECT_EQ(file->options().java_package(), "com.kelvane.proto") << path;
  }
  // The shared types import nothing, so every other schema may import them.
  EXPECT_EQ(FindSchemaFile("metadata/GlobalTypes.proto")->dependency_count(), 0);
  // The loop above has already ended the test if this file cannot be found, so the result can be
  // dereferenced without another check.
  EXPECT_TRUE(FindSchemaFile("metadata/GlobalTypes.proto")->options().cc_enable_arenas());
}

TEST(MetadataSchemaTest, MethodIdsOfTheMetadataServices) {
  // A procedure number is unique only within its interface: 3 is readlink under 22001 and
  // ftruncate under 20001. The numbers have gaps and follow no order, as with setXattrs at 25 next
  // to setXattr at 13, so take them from the schema and not from the position in the table. A new
  // method in either service needs a row here, because CompareMethodIds also reports methods that
  // the table leaves out.
  const std::vector<MethodIdsRow> table = {
      {"kelvane.pbrpc.PosixFileService", 22001, "setAttr", 1},
      {"kelvane.pbrpc.PosixFileService", 22001, "getAttr", 2},
      {"kelvane.pbrpc.PosixFileService", 22001, "readlink", 3},
      {"kelvane.pbrpc.PosixFileService", 22001, "mkdir", 4},
      {"kelvane.pbrpc.PosixFileService", 22001, "unlink", 5},
      {"kelvane.pbrpc.PosixFileService", 22001, "rmdir", 6},
      {"kelvane.pbrpc.PosixFileService", 22001, "symlink", 7},
      {"kelvane.pbrpc.PosixFileService", 22001, "rename", 8},
      {"kelvane.pbrpc.PosixFileService", 22001, "link", 9},
      {"kelvane.pbrpc.PosixFileService", 22001, "createOrOpen", 10},
      {"kelvane.pbrpc.PosixFileService", 22001, "readdir", 11},
      {"kelvane.pbrpc.PosixFileService", 22001, "setXattr", 13},
      {"kelvane.pbrpc.PosixFileService", 22001, "setXattrs", 25},
      {"kelvane.pbrpc.PosixFileService", 22001, "getXattr", 14},
      {"kelvane.pbrpc.PosixFileService", 22001, "listXattr", 15},
      {"kelvane.pbrpc.PosixFileService", 22001, "removeXattr", 16},
      {"kelvane.pbrpc.PosixFileService", 22001, "lookupEntry", 17},
      {"kelvane.pbrpc.PosixFileService", 22001, "forgetEntry", 18},
      {"kelvane.pbrpc.PosixFileService", 22001, "access", 19},
      {"kelvane.pbrpc.PosixFileService", 22001, "setAcl", 20},
      {"kelvane.pbrpc.PosixFileService", 22001, "getAcl", 23},
      {"kelvane.pbrpc.PosixFileService", 22001, "queryVolume", 24},
      {"kelvane.pbrpc.PosixFileService", 22001, "whoAmI", 26},
      {"kelvane.pbrpc.PosixFileService", 22001, "createSpecialFile", 27},
      {"kelvane.pbrpc.MRCService", 20001, "ftruncate", 3},
      {"kelvane.pbrpc.MRCService", 20001, "update_file_size", 22},
      {"kelvane.pbrpc.MRCService", 20001, "get_or_create_segment", 23},
      {"kelvane.pbrpc.MRCService", 20001, "renew_multiple_credentials", 27},
      {"kelvane.pbrpc.MRCService", 20001, "getFileSizeAndTruncateEpoch", 28},
      {"kelvane.pbrpc.MRCService", 20001, "renew_multiple_external_urls", 29},
  };
  const std::vector<std::string> problems = CompareMethodIds(table);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);

  // setXattrs has no response type of its own; createOrOpen answers with openResponse.
  const auto* service = pbrpc::SetXattrRequest::descriptor()->file()->FindServiceByName(
      "PosixFileService");
  ASSERT_NE(service, nullptr);
  // Comparing pointers is enough, since the generated pool holds one descriptor for each message
  // type.
  EXPECT_EQ(service->FindMethodByName("setXattrs")->output_type(),
            pbrpc::SetXattrResponse::descriptor());
  EXPECT_EQ(service->FindMethodByName("createOrOpen")->output_type(),
            pbrpc::openResponse::descriptor());
}

TEST(MetadataSchemaTest, SignedUrlsAreSecretAndLookAlikesAreReviewed) {
  const std::vector<std::string> reviewed = {
      // A search session number of the service; it grants nothing.
      "kelvane.pbrpc.QueryVolumeRequest.searcher_token",
      "kelvane.pbrpc.QueryVolumeResponse.searcher_token",
      // Renewed capabilities: their signatures are marked where the capability is defined.
      "kelvane.pbrpc.RenewMultipleCredentialsResponse.renewed_credentials",
  };
  // Collects the marked fields across all files. The final comparison is sensitive to order, so
  // the expected names follow the order of kSchemaFiles and, within a file, the order in which
  // SecretFields returns them.
  std::vector<std::string> secret;
  for (const char* path : kSchemaFiles) {
    const auto* file = FindSchemaFile(path);
    ASSERT_NE(file, nullptr) << path;
    // The same reviewed list goes to each file, so an entry that belongs to another schema must
    // not count as a problem. A field that merely looks secret has to be added to the list, and
    // one that is secret needs the option in the schema.
    EXPECT_TRUE(SecretLookingFieldsWithoutOption(file, reviewed).empty())
        << ::testing::PrintToString(SecretLookingFieldsWithoutOption(file, reviewed));
    for (const std::string& name : SecretFields(file)) secret.push_back(name);
  }
  // A signed URL grants access to the object by itself, whichever way it travels.
  EXPECT_EQ(secret, (std::vector<std::string>{
                        "kelvane.pbrpc.openResponse.ExternalLocation.object_url",
                        "kelvane.pbrpc.CurrentExternalUrl.url",
                        "kelvane.pbrpc.RenewedExternalUrl.url",
                    }));
}

// An open answer with the file's capability, layout, attributes and an external location,
// and one chunk of a listing whose names are not valid UTF-8.
TEST(MetadataSchemaTest, ResponsesEncodeAsProtocEncodesThemAndDecodeBack) {
  // Each sample names the schema file for protoc, the message type for both encoders and the text
  // that both of them read.
  const struct {
    const char* proto;
    const char* type;
    // The texts are raw strings, so escapes such as \x00 reach the text format parser undecoded
    // and do not end the C string early. The modes are decimal: 33188 is octal 100644, a regular
    // file with rw-r--r--, and 16877 is octal 040755, a directory with rwxr-xr-x.
    const char* text;
  } kSamples[] = {
      {"metadata/MRCLOWLEVEL.proto", "kelvane.pbrpc.openResponse", R"(
        issued_truncate_epoch: 3
        file_was_created: true
        file_storage_descriptor {
          on_disk_format { block_size_bytes: 4096 object_size_bytes: 131072 crc_method: CRC_32C }
          distribution { data_stripe_count: 1 striping_method: OBJECT_LEVEL }
          file_layout {
            segment {
              start_offset: 0
              length: 1073741824
              stripe { version: 1 device_id: 7 device_id: 8 device_id: 9 }
              replication_factor: 3
            }
            version: 2
          }
          access_capability {
            global_file_id: "0b1c2d3e:42"
            global_expiration_timestamp_ms: 1765700000000
            signature: "\x8a\x01\xfe\x00\x7f"
            allowed_device_id: 7
            allowed_device_id: 8
            access_mode: READ_WRITE
            file_layout_version: 2
          }
          replication_factor: 3
        }
        stat {
          file_id: 42
          posix_attrs { owner: "alice" group: "staff" mode: 33188 mtime_s: 1765699999 nlinks: 1 }
          system_attrs { truncate_epoch: 3 }
          xattrs { xattrs { name: "user.tag" value: "\x00\xff" } }
        }
        effective_io_policy { rpc_retry_mode: RETRY_FOREVER lost_lock_behavior: LOST_LOCK_BLOCK_IO }
        parent_id: 1
        file_name: "r\xe9sum\xe9"
        allocated_size_record { device_class: NVME allocated_size_in_bytes: 4096 }
        links { parent_id: 1 file_name: "r\xe9sum\xe9" }
        links { parent_id: -9 file_name: "" }
        external_location {
          object_url: "https://objects.example/b/o?sig=AbC"
          location_type: AZURE
          expiration_timestamp_ms: -1
        }
        ec_version: 2
      )"},
      {"metadata/MRCLOWLEVEL.proto", "kelvane.pbrpc.ReaddirResponse", R"(
        entries {
          name: "."
          stbuf { file_id: 10 posix_attrs { mode: 16877 nlinks: 2 } }
        }
        entries { name: "\xff\xfe" snapshot_version: 5 attr_access_denied: true }
        entries { name: "" xattr_access_denied: false acl_access_denied: true }
        iteration_cursor: "\x00\x00\x00\x00\x00\x00\x00\x0c\xff\xfe"
        entry_order: ORDER_UNSIGNED
      )"},
      {"metadata/MRCHIGHLEVEL.proto", "kelvane.pbrpc.UpdateFileSizeRequest", R"(
        access_capability { global_file_id: "0b1c2d3e:42" signature: "s" }
        file_size_record {
          logical_size_in_bytes: 1048576
          truncate_epoch: 3
          allocated_size_record { device_class: SSD allocated_size_in_bytes: 1052672 }
        }
        close_file: true
        ec_version: 7
        ec_catchup_record { segment_offsets_to_catchup: 0 segment_offsets_to_catchup: -1 }
      )"},
  };
  for (const auto& sample : kSamples) {
    SCOPED_TRACE(sample.type);
    const std::string ours = EncodeWithLibrary(sample.type, sample.text);
    // Two encoders that both gave nothing would otherwise compare as equal.
    ASSERT_FALSE(ours.empty());
    // Compares bytes and not parsed messages, so a changed field number or wire type shows up even
    // if the library can still read its own output.
    EXPECT_EQ(ours, ProtocEncode(sample.proto, sample.type, sample.text));

    const auto* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(sample.type);
    ASSERT_NE(descriptor, nullptr);
    // The type is known only by name here, so messages are created through reflection: the factory
    // keeps the prototype, and each New() result belongs to the caller.
    const auto* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    std::unique_ptr<google::protobuf::Message> expected(prototype->New());
    std::unique_ptr<google::protobuf::Message> decoded(prototype->New());
    // Built from the text and not from the bytes, so the comparison below does not rest on the
    // encoder.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(sample.text, expected.get()));
    // Parsing also fails when a required field is absent, so the samples have to fill in all of
    // them.
    ASSERT_TRUE(decoded->ParseFromString(ours));
    // Equals tells an explicitly set default from an unset field. The listing sample sets
    // xattr_access_denied to false, and that presence has to survive the round trip as well.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, *expected))
        << decoded->DebugString();
  }

  // Byte-string names come back byte for byte.
  pbrpc::ReaddirResponse listing;
  // Index 1 is the listing sample, so a sample inserted before it would break these checks.
  ASSERT_TRUE(listing.ParseFromString(
      EncodeWithLibrary("kelvane.pbrpc.ReaddirResponse", kSamples[1].text)));
  ASSERT_EQ(listing.entries_size(), 3);
  EXPECT_EQ(listing.entries(1).name(), std::string("\xff\xfe"));
  // The length of 10 is needed because the value starts with seven zero bytes; built from the
  // pointer alone, the string would be empty.
  EXPECT_EQ(listing.iteration_cursor(), std::string("\0\0\0\0\0\0\0\x0c\xff\xfe", 10));
}

TEST(MetadataSchemaTest, RequiredFieldsMustBeSetBeforeSerialising) {
  // Only the value is set, so the missing name leaves the attribute incomplete.
  pbrpc::XAttr xattr;
  xattr.set_value("v");
  EXPECT_FALSE(xattr.IsInitialized());
  // Drops the value, so that the next check sees an attribute with a name alone.
  xattr.Clear();
  xattr.set_name("user.a");
  // Without a value an attribute is complete and reads as empty.
  EXPECT_TRUE(xattr.IsInitialized());
  EXPECT_EQ(xattr.value(), "");

  pbrpc::UpdateFileSizeRequest update;
  update.mutable_file_size_record()->set_logical_size_in_bytes(1);
  EXPECT_FALSE(update.IsInitialized());
  // Calling the mutable accessor is enough to make the submessage present. An empty capability
  // satisfies the request, which also shows that the capability has no required fields of its own.
  update.mutable_access_capability();
  EXPECT_TRUE(update.IsInitialized());
  // With the capability still present, this shows that the size record is required in its own
  // right.
  update.clear_file_size_record();
  EXPECT_FALSE(update.IsInitialized());

  // A listing entry or a hard link without its name cannot be sent, even nested in a response.
  pbrpc::ReaddirResponse listing;
  // The entry has attributes but no name, and IsInitialized descends into repeated submessages, so
  // the whole response counts as incomplete.
  listing.add_entries()->mutable_stbuf()->set_file_id(3);
  EXPECT_FALSE(listing.IsInitialized());
  pbrpc::openResponse open;
  open.add_links()->set_parent_id(1);
  EXPECT_FALSE(open.IsInitialized());
  // Required means present, not filled: an empty name completes the link.
  open.mutable_links(0)->set_file_name("");
  EXPECT_TRUE(open.IsInitialized());
}

// Flag sets combined in plain integer fields: every value a distinct single bit.
TEST(MetadataSchemaTest, FlagEnumsAreDistinctSingleBits) {
  // Only ACCESS_FLAGS may have a value of zero. An enum added here needs the number of its zero
  // values stated.
  const struct {
    const EnumDescriptor* flags;
    int zero_values;  // values that name the absence of every bit
  } kCases[] = {
      {pbrpc::Setattrs_descriptor(), 0},
      {pbrpc::XATTR_FLAGS_descriptor(), 0},
      {pbrpc::ACCESS_FLAGS_descriptor(), 1},
      {pbrpc::AccessControlList::AceFlags_descriptor(), 0},
      {pbrpc::AccessControlList::AcePermissionMask_descriptor(), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flags->full_name());
    std::set<int> seen;
    int zeros = 0;
    for (int i = 0; i < c.flags->value_count(); ++i) {
      const int value = c.flags->value(i)->number();
      // The insert fails for a number seen before, which catches two names sharing one bit.
      EXPECT_TRUE(seen.insert(value).second) << c.flags->value(i)->name();
      if (value == 0) {
        // Zero is counted apart because it would fail the check for positive values below.
        ++zeros;
        continue;
      }
      // Rules out the sign bit, which is a single bit but makes the int negative.
      EXPECT_GT(value, 0) << c.flags->value(i)->name();
      // Subtracting one flips the lowest set bit and all bits below it, so the result is zero only
      // for a single bit: 8 & 7 is 0, while 6 & 5 is 4.
      EXPECT_EQ(value & (value - 1), 0) << c.flags->value(i)->name();
    }
    EXPECT_EQ(zeros, c.zero_values);
  }
  // Ties the one zero counted above to the name F_OK.
  EXPECT_EQ(pbrpc::ACCESS_FLAGS_F_OK, 0);
}

TEST(MetadataSchemaTest, OpenFlagNumberingHoldsAccessModeAndPosixFileTypes) {
  // The access mode sits under the bit mask; the other open flags lie outside it.
  for (const int mode : {pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY,
                         pbrpc::SYSTEM_V_FCNTL_H_O_RDWR}) {
    // Masking must give back the whole mode, so a reader can extract it from combined flags
    // without losing a bit.
    EXPECT_EQ(mode & pbrpc::SYSTEM_V_FCNTL_H_ACCESS_BITMASK, mode);
  }
  for (const int flag : {pbrpc::SYSTEM_V_FCNTL_H_O_APPEND, pbrpc::SYSTEM_V_FCNTL_H_O_SYNC,
                         pbrpc::SYSTEM_V_FCNTL_H_O_CREAT, pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC,
                         pbrpc::SYSTEM_V_FCNTL_H_O_EXCL, pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT}) {
    // A flag that overlapped the mask would change the access mode read from the same integer.
    EXPECT_EQ(flag & pbrpc::SYSTEM_V_FCNTL_H_ACCESS_BITMASK, 0) << flag;
    // Keeps the flags clear of the file type bits, so both fit in one integer. The flags of the
    // host cannot stand in for these: on x86 Linux, O_DIRECT and S_IFDIR are both octal 040000.
    EXPECT_EQ(flag & S_IFMT, 0) << flag;
  }
  // File types are the POSIX values, so a mode's type bits compare with them directly.
  const struct {
    int ours;
    int host;
  } kTypes[] = {
      {pbrpc::SYSTEM_V_FCNTL_H_S_IFIFO, S_IFIFO}, {pbrpc::SYSTEM_V_FCNTL_H_S_IFCHR, S_IFCHR},
      {pbrpc::SYSTEM_V_FCNTL_H_S_IFDIR, S_IFDIR}, {pbrpc::SYSTEM_V_FCNTL_H_S_IFBLK, S_IFBLK},
      {pbrpc::SYSTEM_V_FCNTL_H_S_IFREG, S_IFREG}, {pbrpc::SYSTEM_V_FCNTL_H_S_IFLNK, S_IFLNK},
      {pbrpc::SYSTEM_V_FCNTL_H_S_IFSOCK, S_IFSOCK},
  };
  // A mode taken from stat on this host can therefore go into a message without translating its
  // type bits.
  for (const auto& type : kTypes) EXPECT_EQ(type.ours, type.host);
}

}  // namespace metadata_schema_test
}  // namespace kelvane::testing
