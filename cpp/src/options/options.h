// The client's option set: every setting a file-system client takes from its arguments, from
// `KELVANE_CLIENT_OPTIONS` and from its configuration files, with the option descriptions
// that parse them and print the help, the validation, and the TLS settings made from the
// certificate options. One object per client, owned by its adapter or JNI bridge; built,
// parsed and validated on one thread, then only read (from any thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "rpc/rpc_options.h"

namespace kelvane {

namespace rpc {
class SSLOptions;
}  // namespace rpc

// Option sources besides the arguments.
inline constexpr char kClientOptionsEnvironmentVariable[] = "KELVANE_CLIENT_OPTIONS";
inline constexpr char kDefaultConfigFile[] = "/etc/kelvane/client.cfg";

// "<default cache size in whole MiB>M", the registered default of "cache-size".
std::string FormatDefaultCacheSize(int64_t cache_size_bytes);

class Options {
 public:
  Options();
  virtual ~Options();
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // The visible groups (General options, Optimizations, SSL options, Error Handling options)
  // in the parser's own format.
  virtual std::string GetHelpText();
  virtual bool GetAdapterSwitch() const { return false; }
  // Whether stats are asked for with their ACLs (a mount flag of the kernel adapter).
  virtual bool WantsAcls() const { return false; }
  // Parse one source; return the tokens no group knows and the positional ones, as given.
  // Throw InvalidCommandLineParametersException with the parser's message.
  virtual std::vector<std::string> ParseCommandLine(int argc, const char* const* argv);
  virtual std::vector<std::string> ParseOptionList(const std::vector<std::string>& tokens);
  // Throws InvalidCommandLineParametersException with a sentence for the user.
  virtual void Validate();

  // Fills the groups once; the parse operations, the help and ReadConfigFile call it.
  void DefineOptions();

  // The entry of the JNI bridges: arguments, then the environment variable, then the files
  // (Parse); afterwards the passphrases are wiped from `argv`.
  void ParseArguments(int argc, char** argv, bool read_default_file);
  std::vector<std::string> ParseArgumentsReturningUnrecognized(int argc, char** argv,
                                                               bool read_default_file);
  void ParseTokenList(const std::vector<std::string>& tokens, bool read_default_file);
  // Configuration files, volume address, passphrase prompts, features, then Validate.
  void Parse(bool read_default_file);
  void AddOptionsFromEnvironment();
  // Throws InvalidCommandLineParametersException "Failed to parse config file: ..." for any
  // failure, including an unreadable file when `must_exist` is set.
  void ReadConfigFile(const std::string& path, bool must_exist);
  void LogSummary() const;

  RPCOptions GetRPCOptions() const;

  // TLS (certificate sources and their checks). A new settings object per call, made from the
  // current values and the current state of the "negotiate_encryption" flag.
  std::shared_ptr<rpc::SSLOptions> CreateSSLOptions() const;
  void CheckCertificateSources() const;
  void CheckCertificateCompleteness() const;
  bool HasCertificateSource() const;
  bool HasPemCertificatesFromConfiguration() const;
  bool HasPemCertificatesFromFiles() const;
  bool HasPkcs12FromConfiguration() const;
  bool HasPkcs12FromFile() const;
  bool HasCaOnlyFromFile() const;
  bool HasCaOnlyFromConfiguration() const;

  // Members no option sets.
  std::string volume_url_;
  std::vector<std::string> registry_addresses_;
  std::string volume_;
  std::string mount_path_;
  std::string canonical_mount_path_;
  std::string volume_subpath_;
  bool no_arguments_ = false;
  bool in_metadata_or_storage_service_ = false;
  // The time-out of each RPC attempt of the client in seconds, metadata calls included,
  // carried into the RPC settings record next to the retry delay and the connect time-out
  // below; unlike them no option sets it.
  static constexpr int32_t kRequestTimeoutS = 600;
  int32_t rpc_channel_setting_ = kRequestTimeoutS;
  std::string version_text_;

  // General options.
  std::string log_level_ = "WARN";
  std::string log_file_path_;
  std::string cfg_;
  bool help_ = false;
  bool version_ = false;
  std::string hostname_;
  uint64_t limit_nofile_ = 0;
  bool multi_tenant_ = false;
  bool no_atime_ = false;

  // Optimizations.
  std::string cache_size_;
  int32_t metadata_cache_size_ = -1;
  int32_t metadata_cache_ttl_s_ = 10;
  int32_t readdir_chunk_size_ = 1024;
  bool cache_mappings_ = true;
  bool no_volume_list_ = false;
  bool no_statuspage_server_ = false;
  bool no_metric_pushes_ = false;
  bool no_timesync_ = false;
  std::string http_bind_address_;
  int32_t http_port_ = 0;

  // Error handling.
  bool interactive_ = false;
  std::string rpc_retry_mode_ = "undefined";
  int32_t max_attempts_ = 0;
  int32_t retry_delay_ = 10;
  int32_t connect_timeout_ = 2;
  int32_t linger_timeout_ = 1200;
  // Bounds the client's start (registration, first time sync, root volume) in seconds; 0: none.
  int32_t startup_timeout_ = 60;
  bool nofscheck_ = false;
  std::string minidump_path_;
  // What the crash handler reads; cleared by "disallow-minidump-upload".
  bool allow_minidump_upload_ = false;
  bool disallow_minidump_upload_ = false;
  // Where stored dumps are sent; without a URL they are not sent.
  std::string minidump_upload_url_;
  std::string minidump_upload_bucket_;
  std::string minidump_upload_credentials_file_;
  std::string minidump_upload_ca_file_;

  // SSL options. The passphrases are secrets.
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
  std::string key_passphrase_;
  std::string pkcs12_file_;
  std::string pkcs12_passphrase_;

  // URL options (cfg).
  std::string registry_;
  std::string volume_name_;
  std::string mount_point_;

  // SSL options (cfg): certificate material; `key_` and `pkcs12_` are secrets.
  std::string ca_;
  std::string cert_;
  std::string key_;
  std::string pkcs12_;

  // Hidden options.
  std::string uuid_;
  bool enable_access_contexts_ = false;
  std::string as_user_;
  std::string net_backend_ = "asio";
  std::string prefer_ip_subnets_;
  std::string features_;

 protected:
  boost::program_options::variables_map variables_;
  bool options_defined_ = false;

  boost::program_options::options_description general_options_;
  boost::program_options::options_description optimization_options_;
  boost::program_options::options_description error_handling_options_;
  boost::program_options::options_description ssl_options_;
  boost::program_options::options_description url_config_options_;
  boost::program_options::options_description ssl_config_options_;
  boost::program_options::options_description hidden_options_;
  // Everything that parses (the groups above and the global constants' "Internal Options").
  boost::program_options::options_description all_options_;
  // What the help shows.
  boost::program_options::options_description visible_options_;

 private:
  // Parses tokens (after the program name) with the full set, stores and notifies.
  std::vector<std::string> ParseTokens(const std::vector<std::string>& tokens);
  void ExpandMultiTenantUrl();
  void ApplyUrlOptions();
  void PromptForPassphrases();
  void ApplyFeatures();
  // Wipes every argument that holds a passphrase or private key given on the command line.
  void HidePassphrasesInArguments(int argc, char** argv) const;
};

}  // namespace kelvane
