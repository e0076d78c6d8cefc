// The option set's definitions: groups, options, defaults, help and the RPC settings record.
// Parsing and validation are in options_parsing.cc, the certificate options in options_tls.cc.
#include "options/options.h"

#include <sstream>

#include <boost/program_options/value_semantic.hpp>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "base/string_util.h"
#include "base/version.h"
#include "cache/cache_size.h"
#include "threads/rpc_retry_mode.h"

namespace po = boost::program_options;

namespace kelvane {

namespace {

constexpr int64_t kMebibyte = 1048576;

// A bool option that takes no value: giving it sets true, and as it registers no default its
// member keeps its initial value when it is absent.
po::typed_value<bool>* Switch(bool* target) {
  // po::bool_switch would not do here: it registers false as default, which would overwrite the
  // true that the constructor gives allow_minidump_upload_ in a release build. The returned object
  // is owned by the options_description it is added to.
  return po::value<bool>(target)->zero_tokens();
}

}  // namespace

// The division rounds down to whole mebibytes: 134217728 gives "128M", and 1572864 (one and a
// half) gives "1M". The result serves as the default of "cache-size", so it has to stay in the
// syntax that option accepts.
std::string FormatDefaultCacheSize(int64_t cache_size_bytes) {
  return std::to_string(cache_size_bytes / kMebibyte) + "M";
}

// Sets only the starting values that depend on the build or the machine, and the group captions,
// which the help text prints as headings. The groups stay empty until DefineOptions runs.
Options::Options()
    : version_text_(GetVersion()),
      cache_size_(FormatDefaultCacheSize(GetDefaultCacheSizeBytes())),
      allow_minidump_upload_(IsReleaseBuild()),
      general_options_("General options"),
      optimization_options_("Optimizations"),
      error_handling_options_("Error Handling options"),
      ssl_options_("SSL options"),
      url_config_options_("URL options (cfg)"),
      ssl_config_options_("SSL options (cfg)"),
      hidden_options_("Hidden options") {}

Options::~Options() = default;

// Fills each group, then combines the groups into all_options_ (everything) and visible_options_
// (what the help shows). The options keep pointers to this object's members, so the object has to
// stay at its address for as long as they are used. A second call returns at once; registering the
// same names again would make each of them ambiguous.
void Options::DefineOptions() {
  if (options_defined_) return;

  // In a name such as "log-level,d" the part after the comma is the one-letter form, here "-d".
  // Registering a default does not change the member yet: program_options writes defaults and
  // parsed values only when the parsed result is notified.
  general_options_.add_options()
      ("log-level,d", po::value<std::string>(&log_level_)->default_value("WARN"),
       "ERROR|WARN|INFO|DEBUG")
      ("log-file-path,l", po::value<std::string>(&log_file_path_)->default_value(""),
       "Path to log file.")
      ("cfg,c", po::value<std::string>(&cfg_)->default_value(""),
       "Path to client configuration file.")
      ("help,h", Switch(&help_), "Display this text.")
      ("version,V", Switch(&version_), "Shows the version number.")
      ("hostname", po::value<std::string>(&hostname_),
       "Set the local hostname used to register with registry.")
      ("limit-nofile", po::value<uint64_t>(&limit_nofile_)->default_value(0),
       "Modify number of open files limit to this value.")
      ("multi-tenant", Switch(&multi_tenant_),
       "Start multi-volume client and show accessible tenants at top level directory.")
      ("no-atime", Switch(&no_atime_), "Disable automatic atime update on open.");

  // At this point cache_size_ still holds the text computed by the constructor. It becomes the
  // registered default, so the help shows the size that applies on this machine.
  const std::string default_cache_size = cache_size_;
  // The options without default_value, such as "http-port", leave their member at its initial
  // value when absent. "cache-mappings" takes an explicit value instead of being a Switch because
  // its default is true, and a Switch could not turn it off.
  optimization_options_.add_options()
      ("cache-size", po::value<std::string>(&cache_size_)->default_value(default_cache_size),
       "Maximum size of IO cache. Multiplicative suffixes M and G are supported. Cache size "
       "must be at least 128M.")
      ("metadata-cache-size", po::value<int32_t>(&metadata_cache_size_),
       "Number of entries which will be cached. (Set to 0 to disable the cache.).")
      ("metadata-cache-ttl-s", po::value<int32_t>(&metadata_cache_ttl_s_)->default_value(10),
       "Time to live after which cached entries will expire. DEPRECATED: This option will be "
       "removed in a future release. Volume configuration settings for this option are "
       "preferred.")
      ("readdir-chunk-size", po::value<int32_t>(&readdir_chunk_size_)->default_value(1024),
       "Number of entries requested per readdir.")
      ("cache-mappings", po::value<bool>(&cache_mappings_)->default_value(true),
       "Temporarily cache mappings of uid/gid to user/group name.")
      ("no-volume-list", Switch(&no_volume_list_), "Disable volume list in multi volume root.")
      ("no-statuspage-server", Switch(&no_statuspage_server_),
       "Disable status page HTTP server.")
      ("no-metric-pushes", Switch(&no_metric_pushes_), "Do not push metrics to registry.")
      ("no-timesync", Switch(&no_timesync_), "Do not sync time with registry.")
      ("http-bind-address", po::value<std::string>(&http_bind_address_),
       "Bind address for the HTTP server. IPv4 address in dotted decimal form or IPv6 "
       "address in hexadecimal notation.")
      ("http-port", po::value<int32_t>(&http_port_), "Port for the HTTP server.");

  // The upload switch that changes this build's default is shown; the other one is hidden.
  const bool release = IsReleaseBuild();
  // Both texts are shared by the visible registration below and the hidden one further down, so a
  // switch reads the same in either group.
  const char* kAllowUploadHelp = "Automatically send crash reports to Kelvane.";
  const char* kDisallowUploadHelp = "Disable automatically sending crash reports to Kelvane.";
  error_handling_options_.add_options()
      ("interactive,i", Switch(&interactive_),
       "Interactive mode: pass errors to applications.")
      ("rpc-retry-mode", po::value<std::string>(&rpc_retry_mode_)->default_value("undefined"),
       "forever|forever-unless-full|interactive|never")
      ("max-attempts", po::value<int32_t>(&max_attempts_)->default_value(0),
       "Maximum number of attempts when re-trying a failing request (0 means infinite).")
      ("retry-delay", po::value<int32_t>(&retry_delay_)->default_value(10),
       "Starting exponential backoff time to wait for a retry after a request failed.(in "
       "seconds).")
      ("connect-timeout", po::value<int32_t>(&connect_timeout_)->default_value(2),
       "Timeout after which a connection setup attempt will be retried.(in seconds).")
      ("linger-timeout", po::value<int32_t>(&linger_timeout_)->default_value(1200),
       "Time after which idle connections will be closed (in seconds).")
      ("startup-timeout", po::value<int32_t>(&startup_timeout_)->default_value(60),
       "Time after which starting the client fails when the registry does not answer (in "
       "seconds, 0 means no limit).")
      ("nofscheck", Switch(&nofscheck_),
       "Don't check file size consistency in open (DANGEROUS)")
      ("minidump-path", po::value<std::string>(&minidump_path_),
       "Path to write minidumps when client crashes.")
      ("minidump-upload-url", po::value<std::string>(&minidump_upload_url_),
       "https URL of the bucket crash reports are sent to (none: they are not sent).")
      ("minidump-upload-bucket", po::value<std::string>(&minidump_upload_bucket_),
       "Name of the bucket crash reports are sent to.")
      ("minidump-upload-credentials-file",
       po::value<std::string>(&minidump_upload_credentials_file_),
       "Path to a file holding the access key id and the secret access key for sending crash "
       "reports; only its owner may read it.")
      ("minidump-upload-ca-file", po::value<std::string>(&minidump_upload_ca_file_),
       "Path to the CA certificates in PEM format that verify the crash-report store.");
  // A release build shows "disallow-minidump-upload", any other build "allow-minidump-upload". The
  // hidden group later registers the opposite one, so both names exist in each build and neither
  // exists twice. The two branches have to change together.
  if (release) {
    error_handling_options_.add_options()(
        "disallow-minidump-upload", Switch(&disallow_minidump_upload_), kDisallowUploadHelp);
  } else {
    error_handling_options_.add_options()(
        "allow-minidump-upload", Switch(&allow_minidump_upload_), kAllowUploadHelp);
  }

  // These options name files, while ssl_config_options_ holds the material itself. The two
  // passphrase names are also spelled out in IsSecretOption; a rename here has to be repeated
  // there, or that exact check no longer recognises them.
  ssl_options_.add_options()
      ("ca-file", po::value<std::string>(&ca_file_)->default_value(""),
       "Path to CA certificate file in PEM format.")
      ("cert-file", po::value<std::string>(&cert_file_)->default_value(""),
       "Path to Client certificate file in PEM format.")
      ("key-file", po::value<std::string>(&key_file_)->default_value(""),
       "Path to Client private key file in PEM format.")
      ("key-passphrase", po::value<std::string>(&key_passphrase_)->default_value(""),
       "PEM private key passphrase  (If the argument is set to '-', the user will be "
       "prompted for the passphrase.)")
      ("pkcs12-file", po::value<std::string>(&pkcs12_file_)->default_value(""),
       "Path to bundled Client certificate file in PKCS#12 format.")
      ("pkcs12-passphrase", po::value<std::string>(&pkcs12_passphrase_)->default_value(""),
       "PKCS#12 passphrase (If the argument is set to '-', the user will be prompted for the "
       "passphrase.)");

  // Settings meant for the configuration file: a line "volume_name = data" arrives as
  // "--volume_name=data". The group joins all_options_ but not visible_options_, so the help
  // leaves it out.
  url_config_options_.add_options()
      ("registry", po::value<std::string>(&registry_)->default_value(""),
       "Comma separated list of DIR endpoints.")
      ("volume_name", po::value<std::string>(&volume_name_)->default_value(""),
       "Name of volume to be mounted.")
      ("mount_point", po::value<std::string>(&mount_point_)->default_value(""),
       "Path where to mount the volume.");

  // Filled from file sections: the lines between <ca> and </ca> arrive joined as one "--ca=..."
  // token. "key" and "pkcs12" are matched by name in IsSecretOption, which keeps their section
  // text out of error messages, so these names have to agree with that list.
  ssl_config_options_.add_options()
      ("ca", po::value<std::string>(&ca_)->default_value(""),
       "CA certificate in PEM/OpenSSL format (e.g. ca.pem).")
      ("cert", po::value<std::string>(&cert_)->default_value(""),
       "Client certificate in PEM/OpenSSL format (e.g. client.pem).")
      ("key", po::value<std::string>(&key_)->default_value(""),
       "Client private key in PEM/OpenSSL format (e.g. client.key).")
      ("pkcs12", po::value<std::string>(&pkcs12_)->default_value(""),
       "Base64 encoded string of PKCS#12 client certificate.");

  // Built at run time because the feature names come from GetFeatureNames. Passing c_str() of this
  // local is enough, as the option copies its description.
  const std::string features_help =
      "Enable new features seperated by ':', or 'all'. To disable a feature use 'noFEATURE'. "
      "Currently available features: " +
      JoinStrings(GetFeatureNames(), ',');
  hidden_options_.add_options()
      ("uuid,u", po::value<std::string>(&uuid_)->default_value(""),
       "The UUID to register with registry. You don't need this normally.")
      ("enable-access-contexts", Switch(&enable_access_contexts_),
       "Enables ...mountpoint/<context>@<volume-uuid>/ access.Requires mount.kelvane to be "
       "started by root. (EXPERIMENTAL)")
      ("as-user", po::value<std::string>(&as_user_)->default_value(""),
       "Impersonate username:groupname")
      ("net-backend", po::value<std::string>(&net_backend_)->default_value("asio"),
       "Preferred network backend (asio, dummy).")
      ("prefer-ip-subnets", po::value<std::string>(&prefer_ip_subnets_)->default_value(""),
       "IPv4 and IPv6 subnets to define which networks are preferred. subnets are separated "
       "by ',', e.g. '192.168.0.0/24,10.10.0.0/16'. Subnets are checked from left to right.")
      ("features", po::value<std::string>(&features_)->default_value(""),
       features_help.c_str());
  // The counterpart of the branch above: whichever upload switch the error handling group did not
  // get is registered here.
  if (release) {
    hidden_options_.add_options()(
        "allow-minidump-upload", Switch(&allow_minidump_upload_), kAllowUploadHelp);
  } else {
    hidden_options_.add_options()(
        "disallow-minidump-upload", Switch(&disallow_minidump_upload_), kDisallowUploadHelp);
  }

  // add copies a group as it is now, so each group has to be complete before this point; an option
  // added to a group afterwards would not show up in all_options_.
  all_options_.add(general_options_)
      .add(optimization_options_)
      .add(error_handling_options_)
      .add(ssl_options_)
      .add(url_config_options_)
      .add(ssl_config_options_)
      .add(hidden_options_);
  // A global constant named like one of the options above would make that option ambiguous
  // and unusable; the option set's own option wins.
  po::options_description internal_options("Internal Options");
  for (const auto& option : GetInternalOptions().options()) {
    // The false asks for an exact match. With prefixes allowed, a constant named "http-p" would be
    // taken for "http-port" and dropped.
    if (all_options_.find_nothrow(option->long_name(), false) == nullptr) {
      // The option object is shared, not copied, so a value parsed through all_options_ is stored
      // wherever the internal set bound it.
      internal_options.add(option);
    }
  }
  // Added only after the loop, because the search there has to see the option set's own options
  // alone, and because add copies the group's contents. Internal options stay out of
  // visible_options_ and so out of the help.
  all_options_.add(internal_options);

  // The help prints the groups in this order, with SSL ahead of error handling, unlike
  // all_options_. These are copies too, so this has to follow the choice of the upload switch
  // above.
  visible_options_.add(general_options_)
      .add(optimization_options_)
      .add(ssl_options_)
      .add(error_handling_options_);

  options_defined_ = true;
}

// Defines the options itself, so it works before anything was parsed. The text shows the
// registered defaults, not the values the members hold after parsing.
std::string Options::GetHelpText() {
  DefineOptions();
  std::ostringstream text;
  text << visible_options_;
  return text.str();
}

// Reads the members as they are at the time of the call. Before a parsed result was notified,
// these are the initial values and not the registered defaults.
RPCOptions Options::GetRPCOptions() const {
  RPCOptions settings;
  // The mode is kept as text and converted on each call. The default "undefined" takes this path
  // too, so ParseRpcRetryMode has to accept it besides the modes the help lists.
  settings.retry_mode = ParseRpcRetryMode(rpc_retry_mode_);
  settings.max_attempts = max_attempts_;
  settings.retry_delay_s = retry_delay_;
  settings.request_timeout_s = rpc_channel_setting_;
  settings.tls_enabled = false;
  settings.net_backend = net_backend_.c_str();
  settings.preferred_subnets = SplitString(prefer_ip_subnets_, ",", true);
  return settings;
}

}  // namespace kelvane
