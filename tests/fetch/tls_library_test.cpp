#include "fetch/tls_library.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "fetch/failures.h"
#include "support/raised.h"
#include "support/test_ca.h"

namespace fetch {
namespace {

using testing_support::TemporaryDirectory;
using testing_support::TestCa;

struct ChildResult {
  // Holds -1 when a signal ended the child, so a crash cannot be taken for an exit status.
  int exitStatus;
  std::string standardError;
};

// Runs body in a forked child and collects its exit status and standard error.
ChildResult runInChild(const std::function<void()>& body) {
  int err[2];
  // An EXPECT is used because the ASSERT macros return without a value, which a function with a
  // result does not allow.
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptor 2 becomes the pipe's write end, so whatever the child prints to standard error,
    // from the test body or from the code under test, reaches the parent.
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    close(err[1]);
    body();
    // A body that returns ends here with 99, which is none of the statuses the tests expect. _exit
    // also keeps the child from going on with the remaining tests and from running exit handlers
    // inherited from the parent.
    _exit(99);
  }
  // The parent has to give up its own write end. While it held one, the read loop below would
  // never see the end of the pipe.
  close(err[1]);
  // The pipe is drained before the child is waited for. The other order could hang: a child that
  // fills the pipe blocks in its write while the parent blocks in waitpid.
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
  // Runs before each test, so with several tests in one process both calls are repeated, and the
  // tests rely on a repeat doing no harm.
  void SetUp() override {
    loadTlsLibrary();
    initTlsLibrary();
  }
};

// A pattern is the base name followed by the suffixes in list order, joined by bars inside
// parentheses. The bar before the closing parenthesis stands for the empty suffix, the plain
// "libcrypto.so" or "libssl.so".
TEST(TlsLibraryCandidates, AreWrittenAsTheirPatternInMessages) {
  EXPECT_EQ(cryptoLibraryCandidates().pattern(),
            "libcrypto.so(.3|.1.1|.1.0.2|.1.0.1|.1.0.0|.0.9.9|.0.9.8|.48|.47|.46|.45|.44|.43|.41|"
            ".39|.38|.10|)");
  EXPECT_EQ(sslLibraryCandidates().pattern(),
            "libssl.so(.3|.1.1|.1.0.2|.1.0.1|.1.0.0|.0.9.9|.0.9.8|.48|.47|.46|.45|.44|.43|.41|"
            ".39|.38|.10|)");
}

// loadTlsLibrary reports these failures by printing one message and exiting with status 1, so each
// row needs a child of its own. If the call returned instead, runInChild would report 99.
TEST(TlsLibraryStartup, MissingLibraryOrFunctionEndsTheProcessWithItsOwnLine) {
  // The two suffixes, ".7" and the empty one, appear in the expected message as "(.7|)".
  const LibraryCandidates missing{"libscrap-absent.so", {".7", ""}};
  // The C library opens fine but has none of the TLS functions.
  const LibraryCandidates notTls{"libc.so", {".6"}};
  // Follows the "could not load" message only. When a library opens but lacks a function, the
  // message names the function and ends there.
  const std::string hint = "(run with LD_DEBUG=libs set to see the dynamic loader's search)\n";
  struct Case {
    LibraryCandidates crypto;
    LibraryCandidates ssl;
    // The child's whole standard error, so an additional line fails the row as well as a missing
    // one.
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

// The child must call _exit(0) itself, because runInChild turns a plain return into 99. The empty
// standard error shows that a successful start prints nothing.
TEST(TlsLibraryStartup, InstalledLibraryLoadsAndStarts) {
  ChildResult result = runInChild([] {
    loadTlsLibrary();
    initTlsLibrary();
    _exit(0);
  });
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardError, "");
}

// The number of the first line of a file that holds text; 0 when none does.
int lineHolding(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file);
  std::string line;
  // Counting starts at 1 to agree with the line numbers the compiler records in a trace. A file
  // that cannot be opened gives no lines, so the result is 0 as for text that is not found.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find(text) != std::string::npos) return number;
  }
  return 0;
}

// Compares the line number in an error's trace with the place of the raising call in the source
// text. Code may move within tls_library.cpp without breaking the test, but rewording one of the
// quoted calls does break it, as does an earlier line that holds the same text.
TEST(TlsLibraryTraces, MissingOptionalFunctionPointsIntoTheRoutineThatNeededIt) {
  // Three parent_path steps lead from this file through tests/fetch and tests to the project root.
  // The source tree must therefore be readable where the test runs.
  const std::filesystem::path source =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fetch" /
      "tls_library.cpp";
  // The stub's name comes from a macro and the single suffix is empty, so exactly that name is
  // tried.
  const LibraryCandidates stub{SCRAP_STUB_SSL, {""}};
  const LibraryCandidates withoutMethods{SCRAP_STUB_SSL_WITHOUT_METHODS, {""}};
  struct Case {
    LibraryCandidates ssl;
    std::function<void()> body;
    base::Failure failure;
    std::string missing;  // the detail
    std::string routine;
    std::string call;  // the text of the line the trace must point to
  } cases[] = {
      {stub, [] { initTlsLibrary(); }, failure::missingSymbol, "SSL_library_init", "initTlsLibrary",
       "raiseMissingSymbol(\"SSL_library_init\")"},
      {stub, [] { makeTlsContext({}); }, failure::missingSymbol, "SSL_CTX_set_ciphersuites",
       "makeTlsContext", "calls.setSuites(ctx, kTls13Suites"},
      {withoutMethods, [] { makeTlsContext({}); }, failure::noProtocolMethod, "", "makeTlsContext",
       "base::raise(failure::noProtocolMethod)"},
  };
  for (const Case& c : cases) {
    int line = lineHolding(source, c.call);
    // Zero means the quoted call is no longer in the source. Stopping here says so plainly, where
    // going on would report a puzzling mismatch of line numbers.
    ASSERT_NE(line, 0) << c.call;
    // The stub is loaded in the child only, so the library the parent uses for other tests stays
    // as it was. If the body raises nothing, the child ends with 99 and the row fails.
    ChildResult result = runInChild([&] {
      loadTlsLibrary(cryptoLibraryCandidates(), c.ssl);
      try {
        c.body();
      } catch (const base::ErrorRecord& error) {
        // The last trace entry is the innermost one, the place where the error was raised.
        const base::TraceEntry& top = error.trace.back();
        // Message, routine and line travel to the parent as text, since the caught record exists
        // only in the child. No newline follows the number, and the expected string has none
        // either.
        std::fprintf(stderr, "%s\n%s %d", error.message.c_str(), top.routine, top.line);
        _exit(0);
      }
    });
    EXPECT_EQ(result.exitStatus, 0) << c.call;
    EXPECT_EQ(result.standardError, base::messageOf(c.failure, c.missing) + "\n" + c.routine + " " +
                                        std::to_string(line));
  }
}

// Optional functions come from a second load of the list start-up opened.
// After start-up that load cannot fail: a library once opened stays loaded,
// and opening it again finds it there. Only a lookup before start-up has no
// list to open, and it must say so rather than report a missing function or
// look in the wrong place. The child is a fresh run of this test program, so
// no other test has loaded the library in it. A program under an emulator
// cannot start itself again; there the child is forked, which is as fresh
// when CTest runs this test in a process of its own, as it runs every test.
TEST(TlsLibraryLookups, ALookupWithNoLibraryToOpenSaysWhichListFailed) {
#ifndef SCRAP_TESTS_EMULATED
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
  const std::string expected =
      std::string(base::kind::LibraryError) + ": " +
      base::messageOf(failure::sslUnloadable, LibraryCandidates{}.pattern());
  EXPECT_EXIT(
      {
        try {
          makeTlsContext({});
        } catch (const base::ErrorRecord& error) {
          std::string got = error.kind + ": " + error.message;
          std::fputs(got.c_str(), stderr);
          std::_Exit(got == expected && error.trace.back().routine == std::string("makeTlsContext")
                         ? 0
                         : 1);
        }
        std::_Exit(2);
      },
      testing::ExitedWithCode(0), "");
}

// The lists the product hands the library for its default context.
const std::string kCipherList =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
// The same three names also open kCipherList. Libraries that take a separate call for these suites
// are expected to get them both ways.
const std::string kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// These numbers use the library's own layout: one hex digit for the major version, two each for
// minor, fix and patch, and one for the status.
constexpr unsigned long kLibrary3 = 0x30000000;
// Read in that layout, 0x1010117f is 1, 01, 01, 17 and f. Patch 0x17 is 23, and the 23rd letter is
// w.
constexpr unsigned long kLibrary111 = 0x1010117f;  // 1.1.1w
constexpr unsigned long kLibrary110 = 0x10100000;
constexpr unsigned long kLibrary102 = 0x1000214f;  // 1.0.2t
// Lies between kLibrary111 and kLibrary3 as a number, yet the tests expect it to be set up like
// 1.0.2. A plain "at least 1.1.1" comparison would put it in the wrong group.
constexpr unsigned long kForkLibrary = 0x20000000;

// An error code in the layout of libraries before 3.0.
constexpr unsigned long oldLayoutCode(unsigned long library, unsigned long reason) {
  return library << 24 | reason;
}

// A library that records what a context is set up with and answers as told.
// Its context handle is a real one, so the context is released as usual.
class ScriptedLibrary : public TlsContextCalls {
 public:
  unsigned long reportedVersion = kLibrary3;
  // "context", "ciphers", "suites" or "curves": that call fails, queueing the
  // codes given for it.
  std::string refusedSetting;
  std::vector<unsigned long> refusalCodes;
  std::vector<unsigned long> queue;  // the library's error queue, oldest first
  // The locations whose load is refused, with what the refusal queues.
  std::map<std::string, std::vector<unsigned long>> refusedLoads;
  // Checked before refusedLoads, and queues no error codes.
  bool refusesEveryLoad = false;
  // One entry per call in the order made, refused calls included, because each entry is written
  // before the answer is chosen.
  std::vector<std::string> log;

  unsigned long version(std::source_location) override { return reportedVersion; }
  // The real function supplies the handle on success. A refusal returns null after answer has
  // queued its codes, as a failing library would.
  ssl_ctx_st* newContext(const ssl_method_st* method) override {
    return answer("context", "context") == 1 ? TlsContextCalls::newContext(method) : nullptr;
  }
  int setCipherList(ssl_ctx_st*, const char* ciphers) override {
    return answer("ciphers", std::string("ciphers ") + ciphers);
  }
  int setSuites(ssl_ctx_st*, const char* suites, std::source_location) override {
    return answer("suites", std::string("suites ") + suites);
  }
  // Only the curves command can be refused. For other commands the comma expression logs the entry
  // and then yields 1 for success.
  long control(ssl_ctx_st*, int command, long value) override {
    std::string entry = "control " + std::to_string(command) + " " + std::to_string(value);
    return command == kEcdhAutoCommand ? answer("curves", entry) : (log.push_back(entry), 1);
  }
  void setVerify(ssl_ctx_st*, int mode) override {
    log.push_back("verify " + std::to_string(mode));
  }
  // Takes one location per call, as a file or as a directory, and at least one of the two pointers
  // must not be null. A path listed in refusedLoads with no codes is still refused, only silently.
  int loadVerifyLocations(ssl_ctx_st*, const char* file, const char* directory) override {
    std::string path = file != nullptr ? file : directory;
    log.push_back((file != nullptr ? "load file " : "load directory ") + path);
    if (refusesEveryLoad) return 0;
    auto refused = refusedLoads.find(path);
    if (refused == refusedLoads.end()) return 1;
    queue.insert(queue.end(), refused->second.begin(), refused->second.end());
    return 0;
  }
  // Removes the oldest code, with 0 for an empty queue, while lastError looks at the newest and
  // leaves it in place. Code under test that drains the queue can thus be told from code that only
  // peeks.
  unsigned long takeError() override {
    if (queue.empty()) return 0;
    unsigned long code = queue.front();
    queue.erase(queue.begin());
    return code;
  }
  unsigned long lastError() override { return queue.empty() ? 0 : queue.back(); }
  // The code is written in lower-case hex without a prefix, so 0xA0000B9 becomes "library text for
  // a0000b9".
  std::string errorText(unsigned long code) override {
    std::ostringstream text;
    text << "library text for " << std::hex << code;
    return text.str();
  }

 private:
  static constexpr int kEcdhAutoCommand = 94;

  // Codes are appended behind those already queued, so the last of refusalCodes is what lastError
  // reports afterwards.
  int answer(const std::string& setting, std::string entry) {
    log.push_back(std::move(entry));
    if (setting != refusedSetting) return 1;
    queue.insert(queue.end(), refusalCodes.begin(), refusalCodes.end());
    return 0;
  }
};

TEST_F(TlsLibraryTest, ContextSettingsFollowTheLibraryVersion) {
  TemporaryDirectory dir;
  // An empty file is enough, because the scripted library accepts the load without reading it.
  std::string bundle = dir.write("bundle.pem", "");
  const std::string ciphers = "ciphers " + kCipherList;
  const std::string suites = "suites " + kTls13Suites;
  const std::string curves = "control 94 1";
  // Peer verification on, and reads retried across renegotiation.
  const std::vector<std::string> rest = {"verify 1", "control 33 4", "load file " + bundle};
  // Libraries from 1.1.1 on get the suites call and those before 1.1.0 get the curves command,
  // while 1.1.0 itself gets neither. The fork and a library reporting 0 are treated as old.
  struct Case {
    unsigned long version;
    std::vector<std::string> settings;
  } cases[] = {
      {kLibrary3, {ciphers, suites}},    {kLibrary111, {ciphers, suites}},
      {kLibrary110, {ciphers}},          {kLibrary102, {ciphers, curves}},
      {kForkLibrary, {ciphers, curves}}, {0, {ciphers, curves}},  // no version reported
  };
  for (const Case& c : cases) {
    ScriptedLibrary library;
    library.reportedVersion = c.version;
    auto context = makeTlsContext({bundle}, library);
    std::vector<std::string> expected = {"context"};
    expected.insert(expected.end(), c.settings.begin(), c.settings.end());
    expected.insert(expected.end(), rest.begin(), rest.end());
    // The whole log is compared, so an extra, missing or reordered call fails the row.
    EXPECT_EQ(library.log, expected) << std::hex << c.version;
    EXPECT_EQ(context->caSource, bundle);
  }
}

TEST_F(TlsLibraryTest, RefusedSettingRaisesTheLibrarysLastError) {
  TemporaryDirectory dir;
  std::string bundle = dir.write("bundle.pem", "");
  // A refused context has a failure of its own, without the library's text. Other refusals report
  // the newest queued code: with 0x1 and 0xA0000B9 queued, the text is that of a0000b9. With
  // nothing queued the report says just that.
  struct Case {
    unsigned long version;
    std::string refused;
    std::vector<unsigned long> queued;
    base::Failure failure;
    std::string detail;
  } cases[] = {
      {kLibrary3, "context", {0xA0000B9}, failure::contextRefused, ""},
      {kLibrary3, "ciphers", {}, failure::noTlsErrorQueued, ""},
      {kLibrary3, "ciphers", {0x1, 0xA0000B9}, failure::tlsError, "library text for a0000b9"},
      {kLibrary111, "suites", {0xA0000B9}, failure::tlsError, "library text for a0000b9"},
      // Old libraries' handshake-protocol failures come with advice.
      {kLibrary102,
       "curves",
       {0x14077410},
       failure::tlsProtocolsUnsupported,
       "library text for 14077410"},
      {kLibrary102,
       "ciphers",
       {0x1407742E},
       failure::tlsProtocolsUnsupported,
       "library text for 1407742e"},
  };
  for (const Case& c : cases) {
    ScriptedLibrary library;
    library.reportedVersion = c.version;
    library.refusedSetting = c.refused;
    library.refusalCodes = c.queued;
    base::ErrorRecord error = raised([&] { makeTlsContext({bundle}, library); });
    EXPECT_EQ(error.kind, c.failure.kind) << c.refused;
    EXPECT_EQ(error.message, base::messageOf(c.failure, c.detail));
    ASSERT_FALSE(error.trace.empty());
    // The refused context is raised in makeTlsContext itself. The other rows pass through
    // tlsErrorText, even the one whose queue is empty.
    EXPECT_STREQ(error.trace.back().routine,
                 c.refused == "context" ? "makeTlsContext" : "tlsErrorText");
  }
}

TEST_F(TlsLibraryTest, InstalledLibrarysErrorTextIsReportedAsItIs) {
  TlsContextCalls& real = TlsContextCalls::library();
  while (real.takeError() != 0) {
  }
  base::ErrorRecord empty = raised([] { raiseTlsError(); });
  EXPECT_EQ(empty.message, base::messageOf(failure::noTlsErrorQueued));

  // The real library, refusing a cipher list that names no cipher. The
  // report takes the queue's errors off it, so the code is caught on its way.
  struct UnknownCiphers : TlsContextCalls {
    unsigned long reported = 0;
    int setCipherList(ssl_ctx_st* context, const char*) override {
      return TlsContextCalls::setCipherList(context, "no-such-cipher");
    }
    unsigned long lastError() override { return reported = TlsContextCalls::lastError(); }
  } library;
  TestCa ca;
  base::ErrorRecord refused = raised([&] { makeTlsContext({ca.certificate()}, library); });
  unsigned long code = library.reported;
  ASSERT_NE(code, 0UL);
  EXPECT_EQ(refused.kind, failure::tlsError.kind);
  EXPECT_EQ(refused.message, base::messageOf(failure::tlsError, real.errorText(code)));
  EXPECT_NE(refused.message, "");
  while (real.takeError() != 0) {
  }
}

TEST_F(TlsLibraryTest, CaLoadRefusedForWantOfMemoryIsOutOfMemory) {
  TemporaryDirectory dir;
  std::string first = dir.write("first.pem", "");
  std::string second = dir.write("second.pem", "");
  // ERR_PACK builds the code in the layout of the headers compiled against, which here is that of
  // 3.0.
  const unsigned long outOfMemory = ERR_PACK(ERR_LIB_X509, 0, ERR_R_MALLOC_FAILURE);
  const unsigned long pemFailure = ERR_PACK(ERR_LIB_X509, 0, ERR_R_PEM_LIB);
  // 65 is the number old libraries give the reason "malloc failure". With library 11 the code is
  // 0x0B000041.
  const unsigned long oldOutOfMemory = oldLayoutCode(ERR_LIB_X509, 65);
  // Old libraries report a failed system call as library 2 with errno as the reason, here
  // 0x0200000C on Linux. Library 3.0 sets ERR_SYSTEM_FLAG instead and puts errno below it.
  const unsigned long oldNoMemory = oldLayoutCode(ERR_LIB_SYS, ENOMEM);
  // A memory failure counts wherever it stands in the queue. The last two rows show why the
  // version matters: 11 shifted by 24 bits equals 22 shifted by 23, so the old X509 code names
  // library 22 in the new layout.
  struct Case {
    unsigned long version;
    std::vector<unsigned long> queued;  // when the first location is refused
    bool outOfMemory;                   // else the search goes on to the second location
  } cases[] = {
      {kLibrary3, {outOfMemory}, true},
      // As a bundle refused half-way through reads: the cause first.
      {kLibrary3, {outOfMemory, pemFailure}, true},
      {kLibrary3, {pemFailure, outOfMemory}, true},
      {kLibrary3, {ERR_SYSTEM_FLAG | ENOMEM}, true},
      {kLibrary111, {oldOutOfMemory}, true},
      {kLibrary111, {oldNoMemory}, true},
      {kLibrary3, {pemFailure}, false},
      {kLibrary3, {ERR_SYSTEM_FLAG | ENOENT}, false},
      {kLibrary3, {}, false},
      // The same numbers mean other things in the other layout.
      {kLibrary3, {oldOutOfMemory}, false},
      {kLibrary111, {outOfMemory}, false},
  };
  for (const Case& c : cases) {
    ScriptedLibrary library;
    library.reportedVersion = c.version;
    // Assigning an empty list still creates the entry, so the row without codes is refused too.
    library.refusedLoads[first] = c.queued;
    if (c.outOfMemory) {
      // Running out of memory says nothing about the file, so the search has to stop instead of
      // trusting the next location. The log confirms that the second one was not tried.
      EXPECT_THROW(makeTlsContext({first, second}, library), std::bad_alloc)
          << std::hex << c.queued[0];
      EXPECT_EQ(library.log.back(), "load file " + first);
    } else {
      EXPECT_EQ(makeTlsContext({first, second}, library)->caSource, second);
      // The codes of the refused load must be gone once another location has loaded, or a later
      // failure could be blamed on them.
      EXPECT_TRUE(library.queue.empty());
    }
  }
}

TEST_F(TlsLibraryTest, SettingRefusedForWantOfMemoryIsOutOfMemory) {
  TemporaryDirectory dir;
  std::string bundle = dir.write("bundle.pem", "");
  const unsigned long outOfMemory = ERR_PACK(ERR_LIB_SSL, 0, ERR_R_MALLOC_FAILURE);
  const unsigned long oldOutOfMemory = oldLayoutCode(ERR_LIB_SSL, 65);
  struct Case {
    unsigned long version;
    std::string refused;
    std::vector<unsigned long> queued;
  } cases[] = {
      // What the installed library queues when a context cannot be had.
      {kLibrary3, "context", {0xA00010D, outOfMemory}},
      {kLibrary3, "ciphers", {outOfMemory}},
      // The failed allocation comes first, under what the library made of it.
      {kLibrary3, "ciphers", {outOfMemory, 0xA0000B9}},
      {kLibrary111, "suites", {oldOutOfMemory}},
      {kLibrary102, "curves", {oldOutOfMemory}},
  };
  for (const Case& c : cases) {
    ScriptedLibrary library;
    library.reportedVersion = c.version;
    library.refusedSetting = c.refused;
    library.refusalCodes = c.queued;
    EXPECT_THROW(makeTlsContext({bundle}, library), std::bad_alloc) << c.refused;
  }
}

TEST_F(TlsLibraryTest, CaSearchTakesTheFirstLocationThatLoads) {
  TestCa ca;
  std::string pem = ca.certificateText();
  TemporaryDirectory dir;
  // Has the markers of a certificate but no decodable content, so the library finds an entry and
  // then fails on it. The "not a certificate" file below has no entry at all.
  std::string junk = "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n";
  std::string bundle = dir.write("bundle.crt", pem);
  std::string junkBundle = dir.write("junk.crt", junk);
  std::string textBundle = dir.write("text.pem", "not a certificate\n");
  std::string otherBundle = dir.write("other/ca-bundle.pem", pem);
  // A hashed directory: the library looks names up itself, so it is loaded
  // as a directory even though its files are not read now.
  dir.write("hashed/abcdef01.0", junk);
  // A plain directory: files in sorted order, the first one that loads wins;
  // subdirectories do not count.
  dir.write("plain/a-junk.pem", junk);
  dir.write("plain/b-ca.pem", pem);
  dir.write("plain/c-ca.pem", pem);
  // Sorts between a-junk.pem and b-ca.pem, so the search meets it before the file that loads.
  std::filesystem::create_directories(dir.path() / "plain/aa-subdir");
  dir.write("only-junk/one", junk);
  dir.write("only-junk/two", junk);
  // "*.0" must be a regular file to mark a hashed directory.
  std::filesystem::create_directories(dir.path() / "fake-hashed/x.0");
  dir.write("fake-hashed/z-ca", pem);
  // A directory named like a bundle and, below, a regular file passed where a directory could
  // stand. What a location is must come from the file system and not from its name.
  std::filesystem::create_directories(dir.path() / "dir.crt");
  std::string directoryAsFile = dir.file("dir.crt");
  std::string fileAsDirectory = dir.write("regular-file", pem);

  // caSource names what was really loaded. A hashed directory is reported as the directory, and a
  // plain one as the file inside it, such as plain/b-ca.pem.
  struct Case {
    std::vector<std::string> locations;
    std::string loaded;  // empty: the context is refused
  } cases[] = {
      {{dir.file("absent.crt"), bundle}, bundle},
      {{junkBundle, otherBundle}, otherBundle},
      {{dir.file("hashed"), bundle}, dir.file("hashed")},
      {{dir.file("plain")}, dir.file("plain/b-ca.pem")},
      {{dir.file("only-junk"), bundle}, bundle},
      {{dir.file("fake-hashed")}, dir.file("fake-hashed/z-ca")},
      {{textBundle, dir.file("absent")}, ""},
      {{directoryAsFile, fileAsDirectory, dir.file("absent"), junkBundle}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Only labels a failing row, and the row without locations has no front element to show.
    std::string first = c.locations.empty() ? "(none)" : c.locations.front();
    if (c.loaded.empty()) {
      base::ErrorRecord error = raised([&] { makeTlsContext(c.locations); });
      EXPECT_EQ(error.kind, failure::noCaCertificates.kind) << first;
      EXPECT_EQ(error.message, base::messageOf(failure::noCaCertificates)) << first;
    } else {
      auto context = makeTlsContext(c.locations);
      EXPECT_NE(context->handle, nullptr);
      EXPECT_EQ(context->caSource, c.loaded) << first;
    }
  }
}

TEST_F(TlsLibraryTest, DefaultSearchTriesTheFixedLocationsInOrder) {
  // Where the Android terminal environment keeps its bundle is the product's
  // own choice; the other locations are fixed.
  const std::string terminalBundle = defaultCaLocations().at(5);
  TemporaryDirectory root;
  const std::vector<std::string> files = {
      "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/certs/ca-bundle.crt",   "/usr/share/ssl/certs/ca-bundle.crt",
      "/etc/pki/tls/certs/local.0",         terminalBundle,
      "/system/etc/security/cacerts/a.pem"};
  // Dropping the leading slash puts each absolute path under the temporary root. Empty files will
  // do, since the scripted library refuses every load.
  for (const std::string& file : files) {
    root.write(file.substr(1), "");
  }
  // Differs from runInChild's 99, so a missing privilege can be told from a body that returned.
  constexpr int kCannotChangeRoot = 98;
  ChildResult result = runInChild([&] {
    // Changing the root happens in the child and leaves the parent's view of the file system
    // alone. chdir is needed as well, because chroot does not move the working directory into the
    // new root.
    if (chroot(root.path().c_str()) != 0 || chdir("/") != 0) _exit(kCannotChangeRoot);
    ScriptedLibrary library;
    library.refusesEveryLoad = true;
    base::ErrorRecord error = raised([&] { makeTlsContext(defaultCaLocations(), library); });
    for (const std::string& entry : library.log) {
      // Settings calls depend on the library version and are left out, so only the order of the
      // search is compared.
      if (entry.starts_with("load ")) std::fprintf(stderr, "%s\n", entry.c_str());
    }
    std::fprintf(stderr, "%s\n", error.message.c_str());
    _exit(0);
  });
  if (result.exitStatus == kCannotChangeRoot) GTEST_SKIP() << "cannot change the root here";
  EXPECT_EQ(result.exitStatus, 0);
  // The file local.0 marks /etc/pki/tls/certs as a hashed directory. It is tried as a directory
  // first and, once refused, file by file in sorted order, which is why ca-bundle.crt there is
  // tried twice.
  EXPECT_EQ(result.standardError,
            "load file /etc/ssl/certs/ca-certificates.crt\n"
            "load file /etc/ssl/ca-bundle.pem\n"
            "load file /etc/pki/tls/certs/ca-bundle.crt\n"
            "load file /usr/share/ssl/certs/ca-bundle.crt\n"
            "load directory /etc/pki/tls/certs\n"
            "load file /etc/pki/tls/certs/ca-bundle.crt\n"
            "load file /etc/pki/tls/certs/local.0\n"
            "load file " +
                terminalBundle +
                "\n"
                "load file /system/etc/security/cacerts/a.pem\n" +
                base::messageOf(failure::noCaCertificates) + "\n");
}

TEST_F(TlsLibraryTest, DefaultContextTrustsTheSystemBundle) {
  const std::string systemBundle = "/etc/ssl/certs/ca-certificates.crt";
  if (!std::filesystem::is_regular_file(systemBundle)) GTEST_SKIP() << "no system CA bundle";
  TlsContext* context = defaultTlsContext();
  EXPECT_EQ(context->caSource, systemBundle);
  // A second call returns the same context, so callers share it and the test must not delete it.
  EXPECT_EQ(defaultTlsContext(), context);
}

}  // namespace
}  // namespace fetch
