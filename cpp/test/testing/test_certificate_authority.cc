/*
 * Shells out to the openssl command line tool to make a self-signed root in a temporary directory,
 * then leaf certificates signed by it. The constructor must have succeeded before anything is
 * issued, because signing reads the root's certificate and key files by path. Results stay on disk
 * for peers that want paths and are also read back as PEM strings.
 */
#include "testing/test_certificate_authority.h"

#include <cstdlib>
#include <stdexcept>

namespace kelvane::testing {

void RunOrThrow(const std::string& command) {
  // The redirection hides openssl's own messages, so after a failure the exception carries just
  // the command to run again by hand.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

TestCertificateAuthority::TestCertificateAuthority(const std::string& name)
    : cert_path_(dir_.path() + "/ca.pem"), key_path_(dir_.path() + "/ca.key") {
  // -nodes leaves the key without a passphrase; otherwise openssl would stop and prompt for one.
  RunOrThrow("/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + name +
             "' -addext basicConstraints=critical,CA:TRUE -keyout '" + key_path_ + "' -out '" +
             cert_path_ + "'");
  cert_pem_ = ScopedTempDir::ReadFile(cert_path_);
}

IssuedCertificate TestCertificateAuthority::Issue(const std::string& file_name,
                                                  const std::string& common_name,
                                                  const std::string& alt_names,
                                                  TestKeyType key_type, int days) const {
  IssuedCertificate issued;
  const std::string base = dir_.path() + "/" + file_name;
  issued.cert_path = base + ".pem";
  issued.key_path = base + ".key";
  const std::string new_key = key_type == TestKeyType::kRsa
                                  ? "-newkey rsa:2048"
                                  : "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
  RunOrThrow("/usr/bin/openssl req " + new_key + " -nodes -subj '/CN=" + common_name +
             "' -keyout '" + issued.key_path + "' -out '" + base + ".csr'");
  // x509 -req takes the leaf's extensions from this file. For "DNS:localhost" it holds
  // basicConstraints=CA:FALSE and then subjectAltName=DNS:localhost; with no alternative names the
  // second line is left out.
  std::string extensions = "-extfile '" + dir_.WriteFile(file_name + ".ext", "basicConstraints=CA:FALSE\n" +
                                                         (alt_names.empty() ? std::string()
                                                                            : "subjectAltName=" +
                                                                                  alt_names + "\n")) +
                           "'";
  // Runs after the request step, whose .csr it signs with the root's key.
  RunOrThrow("/usr/bin/openssl x509 -req -in '" + base + ".csr' -CA '" + cert_path_ +
             "' -CAkey '" + key_path_ + "' -CAcreateserial -days " + std::to_string(days) + " " +
             extensions + " -out '" + issued.cert_path + "'");
  issued.cert_pem = ScopedTempDir::ReadFile(issued.cert_path);
  issued.key_pem = ScopedTempDir::ReadFile(issued.key_path);
  return issued;
}

}  // namespace kelvane::testing
