// A certificate authority made for one test run with the openssl command, in a
// temporary directory that is removed afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testing_support {

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "scrap-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << text;
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void runQuietly(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

// A server certificate and its key, as files.
struct IssuedCertificate {
  std::string certificate;
  std::string key;
};

class TestCa {
 public:
  // name is the CA's common name; two CAs with different names do not trust
  // each other's certificates.
  explicit TestCa(const std::string& name = "Scrap Test CA") {
    certificate_ = dir_.file("ca.pem");
    key_ = dir_.file("ca.key");
    runQuietly(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -days 2 -subj '/CN=" +
        name + "' -keyout '" + key_ + "' -out '" + certificate_ +
        "' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
  }

  // The CA certificate in PEM form: what a CA bundle file holds.
  const std::string& certificate() const { return certificate_; }
  std::string certificateText() const { return readFile(certificate_); }

  // A server certificate with the given common name and subjectAltName value
  // (for example "DNS:localhost" or "IP:127.0.0.1").
  IssuedCertificate issue(const std::string& commonName, const std::string& altNames) {
    std::string stem = dir_.file("leaf" + std::to_string(++serial_));
    IssuedCertificate issued{stem + ".pem", stem + ".key"};
    std::string extensions =
        dir_.write("leaf" + std::to_string(serial_) + ".ext",
                   "subjectAltName=" + altNames + "\nextendedKeyUsage=serverAuth\n");
    runQuietly(
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -subj '/CN=" +
        commonName + "' -keyout '" + issued.key + "' -out '" + stem + ".csr'");
    runQuietly("openssl x509 -req -in '" + stem + ".csr' -CA '" + certificate_ + "' -CAkey '" +
               key_ + "' -set_serial " + std::to_string(serial_) + " -days 2 -extfile '" +
               extensions + "' -out '" + issued.certificate + "'");
    return issued;
  }

 private:
  TemporaryDirectory dir_;
  std::string certificate_;
  std::string key_;
  int serial_ = 0;
};

}  // namespace testing_support
