#include "fetch/tls_library.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fetch/tls_functions.h"
#include "support/raised.h"
#include "support/test_ca.h"

namespace fetch {
namespace {

using testing_support::TemporaryDirectory;
using testing_support::TestCa;

struct ChildResult {
  int exitStatus;
  std::string standardError;
};

// Runs body in a forked child and collects its exit status and standard error.
ChildResult runInChild(const std::function<void()>& body) {
  int err[2];
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    close(err[1]);
    body();
    _exit(99);
  }
  close(err[1]);
  std::string text;
  char chunk[512];
  ssize_t n;
  while ((n = read(err[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

using testing_support::raised;

class TlsLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loadTlsLibrary();
    initTlsLibrary();
  }
};

TEST(TlsLibraryCandidates, AreWrittenAsTheirPatternInMessages) {
  EXPECT_EQ(cryptoLibraryCandidates().pattern(),
            "libcrypto.so(.3|.1.1|.1.0.2|.1.0.1|.1.0.0|.0.9.9|.0.9.8|.48|.47|.46|.45|.44|.43|.41|"
            ".39|.38|.10|)");
  EXPECT_EQ(sslLibraryCandidates().pattern(),
            "libssl.so(.3|.1.1|.1.0.2|.1.0.1|.1.0.0|.0.9.9|.0.9.8|.48|.47|.46|.45|.44|.43|.41|"
            ".39|.38|.10|)");
}

TEST(TlsLibraryStartup, MissingLibraryOrFunctionEndsTheProcessWithItsOwnLine) {
  const LibraryCandidates missing{"libscrap-absent.so", {".7", ""}};
  // The C library opens fine but has none of the TLS functions.
  const LibraryCandidates notTls{"libc.so", {".6"}};
  const std::string hint = "(run with LD_DEBUG=libs set to see the dynamic loader's search)\n";
  struct Case {
    LibraryCandidates crypto;
    LibraryCandidates ssl;
    std::string expected;
  } cases[] = {
      {missing, sslLibraryCandidates(), "could not load: libscrap-absent.so(.7|)\n" + hint},
      {cryptoLibraryCandidates(), missing, "could not load: libscrap-absent.so(.7|)\n" + hint},
      {notTls, sslLibraryCandidates(), "could not import: ERR_peek_last_error\n"},
      {cryptoLibraryCandidates(), notTls, "could not import: SSL_CTX_new\n"},
  };
  for (const Case& c : cases) {
    ChildResult result = runInChild([&] { loadTlsLibrary(c.crypto, c.ssl); });
    EXPECT_EQ(result.exitStatus, 1) << c.expected;
    EXPECT_EQ(result.standardError, c.expected);
  }
}

TEST(TlsLibraryStartup, InstalledLibraryLoadsAndStarts) {
  ChildResult result = runInChild([] {
    loadTlsLibrary();
    initTlsLibrary();
    _exit(0);
  });
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardError, "");
}

TEST(TlsLibraryVersions, DecideTheSuitesAndTheCurveSetting) {
  struct Case {
    unsigned long version;
    bool suites;
    bool ecdhAuto;
  } cases[] = {
      {0, false, true},             // version unknown
      {0x1000214fUL, false, true},  // 1.0.2t
      {0x100FFFFFUL, false, true},
      {0x10100000UL, false, false},  // 1.1.0
      {0x10101000UL, true, false},   // 1.1.1
      {0x1010117fUL, true, false},
      {0x20000000UL, false, true},  // the fork that reports 2.0.0
      {0x30000000UL, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setsTls13Suites(c.version), c.suites) << std::hex << c.version;
    EXPECT_EQ(needsEcdhAuto(c.version), c.ecdhAuto) << std::hex << c.version;
  }
}

TEST_F(TlsLibraryTest, ContextLoadsTheGivenBundle) {
  TestCa ca;
  auto context = makeTlsContext({"/nonexistent-scrap/ca.crt", ca.certificate()});
  ASSERT_NE(context->handle, nullptr);
  EXPECT_EQ(context->caSource, ca.certificate());
}

TEST_F(TlsLibraryTest, ContextWithoutCertificatesIsRefused) {
  TemporaryDirectory dir;
  std::string junk = dir.write("junk.pem", "not a certificate\n");
  base::ErrorRecord error = raised([&] { makeTlsContext({junk, dir.file("absent")}); });
  EXPECT_EQ(error.kind, "IOError");
  EXPECT_EQ(error.message, "No SSL/TLS CA certificates found.");
}

TEST_F(TlsLibraryTest, CaSearchTakesTheFirstLocationThatLoads) {
  TestCa ca;
  std::string pem = ca.certificateText();
  TemporaryDirectory dir;
  std::string junk = "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n";
  std::string bundle = dir.write("bundle.crt", pem);
  std::string junkBundle = dir.write("junk.crt", junk);
  std::string otherBundle = dir.write("other/ca-bundle.pem", pem);
  // A hashed directory: the library looks names up itself, so it is loaded
  // as a directory even though its files are not read now.
  dir.write("hashed/abcdef01.0", junk);
  // A plain directory: files in sorted order, the first one that loads wins;
  // subdirectories do not count.
  dir.write("plain/a-junk.pem", junk);
  dir.write("plain/b-ca.pem", pem);
  dir.write("plain/c-ca.pem", pem);
  std::filesystem::create_directories(dir.path() / "plain/aa-subdir");
  dir.write("only-junk/one", junk);
  dir.write("only-junk/two", junk);
  // "*.0" must be a regular file to mark a hashed directory.
  std::filesystem::create_directories(dir.path() / "fake-hashed/x.0");
  dir.write("fake-hashed/z-ca", pem);
  std::filesystem::create_directories(dir.path() / "dir.crt");
  std::string directoryAsFile = dir.file("dir.crt");
  std::string fileAsDirectory = dir.write("regular-file", pem);

  struct Case {
    std::vector<std::string> locations;
    std::string loaded;
  } cases[] = {
      {{dir.file("absent.crt"), bundle}, bundle},
      {{junkBundle, otherBundle}, otherBundle},
      {{dir.file("hashed"), bundle}, dir.file("hashed")},
      {{dir.file("plain")}, dir.file("plain/b-ca.pem")},
      {{dir.file("only-junk"), bundle}, bundle},
      {{dir.file("fake-hashed")}, dir.file("fake-hashed/z-ca")},
      {{directoryAsFile, fileAsDirectory, dir.file("absent"), junkBundle}, ""},
      {{}, ""},
  };
  auto context = makeTlsContext({bundle});
  for (const Case& c : cases) {
    EXPECT_EQ(findCaCertificates(*context, c.locations), c.loaded)
        << (c.locations.empty() ? "(none)" : c.locations.front());
  }
}

TEST_F(TlsLibraryTest, ProductSearchesTheFixedLocations) {
  EXPECT_EQ(defaultCaLocations(),
            (std::vector<std::string>{"/etc/ssl/certs/ca-certificates.crt",
                                      "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/certs/ca-bundle.crt",
                                      "/usr/share/ssl/certs/ca-bundle.crt", "/etc/pki/tls/certs",
                                      "/data/data/com.termux/files/usr/etc/tls/cert.pem",
                                      "/system/etc/security/cacerts"}));
}

TEST_F(TlsLibraryTest, ErrorTextComesFromTheLibraryQueue) {
  const TlsFunctions& f = tlsFunctions();
  f.ERR_clear_error();
  base::ErrorRecord empty = raised([] { raiseTlsError(); });
  EXPECT_EQ(empty.kind, "SslError");
  EXPECT_EQ(empty.message, "No error reported.");

  TestCa ca;
  auto context = makeTlsContext({ca.certificate()});
  TemporaryDirectory dir;
  std::string junk =
      dir.write("junk.pem", "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n");
  f.ERR_clear_error();
  ASSERT_NE(f.SSL_CTX_load_verify_locations(context->handle, junk.c_str(), nullptr), 1);
  unsigned long code = f.ERR_peek_last_error();
  ASSERT_NE(code, 0UL);
  char expected[256];
  f.ERR_error_string(code, expected);
  base::ErrorRecord queued = raised([] { raiseTlsError(); });
  EXPECT_EQ(queued.kind, "SslError");
  EXPECT_EQ(queued.message, expected);
  f.ERR_clear_error();
}

}  // namespace
}  // namespace fetch
