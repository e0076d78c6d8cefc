// The option set's certificate options: which combinations are accepted, and the TLS
// settings (`rpc::SSLOptions`) made from the accepted one.
#include "options/options.h"

#include <string>
#include <vector>

#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "net/ssl_options.h"

namespace kelvane {

namespace {

// Negotiate mode: connections may run authenticated but unencrypted when the service agrees.
FeatureFlag kNegotiateEncryption("negotiate_encryption", true);

// An option set to an empty string counts as not given, throughout the checks below.
bool Given(const std::string& text) { return !text.empty(); }

constexpr char kMixedCertificateSources[] =
    "You must not mix certificate files (--ca-file, --cert-file, --key-file) with "
    "certificates from configuration files (<ca>...</ca>, <cert>...</cert>, <key>...</key>).";

}  // namespace

bool Options::HasPemCertificatesFromConfiguration() const {
  return Given(ca_) && Given(cert_) && Given(key_);
}

bool Options::HasPemCertificatesFromFiles() const {
  return Given(ca_file_) && Given(cert_file_) && Given(key_file_);
}

bool Options::HasPkcs12FromConfiguration() const { return Given(pkcs12_); }

bool Options::HasPkcs12FromFile() const { return Given(pkcs12_file_); }

// A CA file with just one of certificate and key still counts as CA-only here. Rejecting that
// incomplete set is the task of CheckCertificateCompleteness, so this predicate alone does not
// prove a valid combination. Any complete PEM set from the configuration or any PKCS#12 source
// rules it out.
bool Options::HasCaOnlyFromFile() const {
  return Given(ca_file_) && !(Given(cert_file_) && Given(key_file_)) &&
         !HasPemCertificatesFromConfiguration() && !Given(pkcs12_) && !Given(pkcs12_file_);
}

// The mirror image for configuration sections: here a complete set of files rules it out.
bool Options::HasCaOnlyFromConfiguration() const {
  return Given(ca_) && !(Given(cert_) && Given(key_)) && !HasPemCertificatesFromFiles() &&
         !Given(pkcs12_) && !Given(pkcs12_file_);
}

// Covers the same six predicates that CreateSSLOptions branches on; a new kind of source has to be
// added in both places.
bool Options::HasCertificateSource() const {
  return HasPemCertificatesFromConfiguration() || HasPemCertificatesFromFiles() ||
         HasPkcs12FromConfiguration() || HasPkcs12FromFile() || HasCaOnlyFromFile() ||
         HasCaOnlyFromConfiguration();
}

// Judges files or sections when exactly one of the two kinds is in use. A CA alone is enough if
// encryption is negotiable; otherwise all three parts are needed. A CA and a certificate without a
// key fail in both modes.
void Options::CheckCertificateCompleteness() const {
  const bool negotiate = kNegotiateEncryption.IsEnabled();
  const bool any_file = Given(ca_file_) || Given(cert_file_) || Given(key_file_);
  const bool any_section = Given(ca_) || Given(cert_) || Given(key_);
  // Equal means neither kind or both. Neither leaves nothing to check, and both is left to
  // CheckCertificateSources, whose message names the mixing.
  if (any_file == any_section) return;

  if (any_file) {
    const bool ca_only = Given(ca_file_) && !Given(cert_file_) && !Given(key_file_);
    if (HasPemCertificatesFromFiles() || (negotiate && ca_only)) return;
    throw InvalidCommandLineParametersException(
        negotiate ? "If you use certificate files, you have to specify either --ca-file, or "
                    "all three options --ca-file, --cert-file and --key-file."
                  : "If you use certificate files, you have to specify all three options "
                    "--ca-file, --cert-file and --key-file.");
  }
  // At this point at least one section is given and no file.
  const bool ca_only = Given(ca_) && !Given(cert_) && !Given(key_);
  if (HasPemCertificatesFromConfiguration() || (negotiate && ca_only)) return;
  throw InvalidCommandLineParametersException(
      negotiate ? "If you use certificates from configuration files, you have to specify "
                  "either <ca>...</ca>, or all three options <ca>...</ca>, <cert>...</cert> "
                  "and <key>...</key>."
                : "If you use certificates from configuration files, you have to specify all "
                  "three options <ca>...</ca>, <cert>...</cert> and <key>...</key>.");
}

// Completeness is checked first, so a partial set gets the message about its missing parts rather
// than one about several sources.
void Options::CheckCertificateSources() const {
  CheckCertificateCompleteness();

  std::vector<std::string> sources;
  if (HasPemCertificatesFromConfiguration()) {
    sources.push_back("PEM certificate from configuration file");
  }
  if (HasPemCertificatesFromFiles()) sources.push_back("PEM certificate from file");
  if (HasPkcs12FromConfiguration()) {
    sources.push_back("PKCS#12 certificate from configuration file");
  }
  if (HasPkcs12FromFile()) sources.push_back("PKCS#12 certificate from file");
  if (HasCaOnlyFromFile()) sources.push_back("PEM CA certificate from file");
  if (HasCaOnlyFromConfiguration()) {
    sources.push_back("PEM CA certificate from configuration file");
  }
  // A full set of PEM files together with a PKCS#12 file makes two entries, and the message lists
  // both.
  if (sources.size() > 1) {
    throw InvalidCommandLineParametersException(
        "You must not specify certificates through multiple ways. Certificates are found "
        "through: " +
        JoinStrings(sources, ", "));
  }
  // Files and sections that do not form one source each would otherwise leave some of the
  // material unused, or TLS off altogether.
  if ((Given(ca_file_) || Given(cert_file_) || Given(key_file_)) &&
      (Given(ca_) || Given(cert_) || Given(key_))) {
    // A certificate file with a key section, for example, forms no source at all, so the count
    // above is zero and does not catch it.
    throw InvalidCommandLineParametersException(kMixedCertificateSources);
  }

  if (Given(key_passphrase_) && Given(pkcs12_passphrase_)) {
    throw InvalidCommandLineParametersException(
        "You can only use PEM files OR a PKCS#12 certificate. However, you specified the "
        "password option for both.");
  }
}

// Normally called after Validate, which has rejected competing sources. The branches still set a
// precedence, with PKCS#12 before PEM and a file before configuration material in both pairs of
// complete sources.
std::shared_ptr<rpc::SSLOptions> Options::CreateSSLOptions() const {
  // No certificate option at all is a normal case and gives default-constructed settings.
  if (!HasCertificateSource()) return std::make_shared<rpc::SSLOptions>();

  // All start empty and one branch fills its own, so the constructor gets empty strings for the
  // sources not chosen.
  std::string ca_file, cert_file, key_file, key_passphrase, pkcs12_file, pkcs12_passphrase;
  std::string ca_pem, cert_pem, key_pem, pkcs12_base64;
  if (Given(pkcs12_file_)) {
    pkcs12_file = pkcs12_file_;
    pkcs12_passphrase = pkcs12_passphrase_;
  } else if (Given(pkcs12_)) {
    pkcs12_base64 = pkcs12_;
  } else if (HasPemCertificatesFromFiles()) {
    ca_file = ca_file_;
    cert_file = cert_file_;
    key_file = key_file_;
    key_passphrase = key_passphrase_;
  } else if (HasPemCertificatesFromConfiguration()) {
    ca_pem = ca_;
    cert_pem = cert_;
    key_pem = key_;
  } else if (HasCaOnlyFromConfiguration()) {
    ca_pem = ca_;
  } else if (HasCaOnlyFromFile()) {
    ca_file = ca_file_;
  } else {
    // The early return has already dealt with the case that none of the six predicates holds, so
    // this guards against the two lists drifting apart.
    throw InvalidCommandLineParametersException("Unexpected combination of SSL options");
  }
  // Ten neighbouring arguments are strings, so swapping two of them would still compile; keep
  // their order in step with the constructor. The flag is read on each call, so settings made
  // earlier keep the older state.
  return std::make_shared<rpc::SSLOptions>(
      true, ca_file, cert_file, key_file, key_passphrase, pkcs12_file, pkcs12_passphrase,
      ca_pem, cert_pem, key_pem, pkcs12_base64, kNegotiateEncryption.IsEnabled());
}

}  // namespace kelvane
