// The option set of a client adapter: the client options plus those of a mount (volume
// address and mount point as free words, the "-o" mount options and the mount command's own
// switches). One object per adapter, owned by the JNI bridge's adapter handle; built, parsed
// and validated on one thread, then only read (from any thread) by both adapters.
#pragma once

#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "options/options.h"

namespace kelvane {

// The first lines of the mount command's help.
inline constexpr char kMountUsageText[] =
    "mount.kelvane: Mounts a Kelvane volume.\n"
    "\n"
    "Usage: \n"
    "\tmount.kelvane [options] [[<dir-host>[:port]/]<volume-name> [<mount point>]]\n"
    "\n"
    "  Example: mount.kelvane localhost/myVolume ~/mnt\n";

class FuseOptions : public Options {
 public:
  FuseOptions();
  ~FuseOptions() override;

  // Usage text, then the "Options" group, then the client options' help.
  std::string GetHelpText() override;
  bool IncludeAclsInReaddir() const { return include_acls_in_readdir_; }
  // Both adapter queries of the base answer the include-ACLs switch.
  bool GetAdapterSwitch() const override { return IncludeAclsInReaddir(); }
  bool WantsAcls() const override { return IncludeAclsInReaddir(); }
  // The base parse, then the mount arguments among the words it left. Every word is taken or
  // rejected, so the result is always empty. Throws InvalidCommandLineParametersException
  // (unknown option, a third free word, a bad value).
  std::vector<std::string> ParseCommandLine(int argc, const char* const* argv) override;
  std::vector<std::string> ParseOptionList(const std::vector<std::string>& tokens) override;
  // Nothing when help, version or no arguments were asked for; else the base checks, a
  // registry address and a mount point, and the reduction of the mount-option words to those
  // passed to the kernel module. Throws InvalidCommandLineParametersException.
  void Validate() override;

  // Cleared by "-o nouser_xattr".
  bool user_xattrs_ = true;
  bool no_default_permissions_ = false;
  // The kernel-metadata-cache switch: off with "no-default-permissions".
  bool default_permissions_ = true;
  bool foreground_ = false;
  bool private_ = false;
  bool no_fsname_prefix_ = false;
  // The "-o" words left for the kernel module, in order.
  std::vector<std::string> mount_options_;
  bool highlevel_ = false;
  bool sloppy_ = false;
  bool no_mtab_ = false;
  bool fake_ = false;
  bool verbose_ = false;
  // Negative: none configured.
  int umask_ = -1;
  bool include_acls_in_readdir_ = false;
  bool auto_invalidate_data_ = false;
  bool disable_xattrs_ = false;

 private:
  // Free words: volume address, then mount point; "-o" values go through
  // ParseMountOptionWords.
  void ParseMountArguments(const std::vector<std::string>& words);
  // Returns the words neither the client options nor the mount switches know, for the kernel
  // module.
  std::vector<std::string> ParseMountOptionWords(const std::vector<std::string>& words);

  boost::program_options::variables_map fuse_variables_;
  boost::program_options::options_description fuse_options_;
  boost::program_options::options_description advanced_fuse_options_;
  std::string usage_text_;
};

}  // namespace kelvane
