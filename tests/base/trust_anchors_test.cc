// A store's ca_file: its authorities are added to the system's trust store
// for that store's connections, verification stays on, and a file that
// holds no certificate is refused.
#include "base/trust_anchors.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/http.h"
#include "support/daemon.h"
#include "support/ports.h"

namespace kestrel {
namespace {

// Returns true once a TCP connect to the loopback port succeeds; the socket is closed either way,
// so each probe is a fresh connection.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// An HTTPS server (openssl s_server -www) whose certificate for 127.0.0.1 a
// private CA signed; a second CA signed nothing.
class TrustAnchorsTest : public ::testing::Test {
 protected:
  // Builds the certificates in a temporary directory, starts the server in a child process and
  // waits until it accepts connections.
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    const std::string script =
        "set -e; cd " + dir_ +
        "; ec='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes';"
        " openssl req -x509 $ec -days 2 -subj /CN=private-ca -addext "
        "basicConstraints=critical,CA:TRUE"
        "   -keyout ca.key -out ca.pem;"
        " openssl req -x509 $ec -days 2 -subj /CN=other-ca -addext "
        "basicConstraints=critical,CA:TRUE"
        "   -keyout other.key -out other.pem;"
        " openssl req $ec -subj /CN=store -keyout server.key -out server.csr;"
        " printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext;"
        " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        "   -extfile ext -out server.pem";
    // set -e makes the first failing openssl step fail the whole script, and the output is thrown
    // away, so only the exit status is checked.
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    port_ = testing::UnusedLoopbackPort();
    server_ = fork();
    if (server_ == 0) {
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      const std::string cert = dir_ + "/server.pem", key = dir_ + "/server.key";
      // execlp returns only if the exec failed; the child then leaves with _exit so that it does
      // not run the parent's exit handlers or go on into the test.
      execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert",
             cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Polls up to 100 times with 50 ms between tries, about five seconds, without asserting; if
    // the server never comes up, the requests in the tests fail instead.
    for (int i = 0; i < 100 && !Accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void TearDown() override {
    // server_ stays -1 if fork failed, so only a started server is signalled; waitpid reaps it so
    // that no child outlives the test.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    testing::RemoveTree(dir_);
  }

  // Each call builds its own transport, so the anchors of one case never carry over to the next; a
  // null pointer means no ca_file at all.
  Result<HttpResponse> Get(std::shared_ptr<const TrustAnchors> anchors) {
    CurlTransportOptions options;
    options.trust_anchors = std::move(anchors);
    CurlTransport transport(options);
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(port_) + "/";
    return transport.Send(request);
  }

  std::string dir_;
  int port_ = 0;
  pid_t server_ = -1;
};

TEST_F(TrustAnchorsTest, TheFilesAuthoritiesAreAddedAndVerificationStays) {
  struct Case {
    const char* name;
    const char* ca_file;  // "" for none
    bool reaches;
  };
  const Case kCases[] = {
      {"the system's store alone does not know the private CA", "", false},
      {"the private CA added", "ca.pem", true},
      {"another CA added instead", "other.pem", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const TrustAnchors> anchors;
    // An empty ca_file leaves anchors null, so that case relies on the system's trust store alone.
    if (*c.ca_file) {
      Result<std::shared_ptr<const TrustAnchors>> loaded =
          TrustAnchors::Load(PosixFileSystem(), dir_ + "/" + c.ca_file);
      ASSERT_TRUE(loaded.ok()) << loaded.status().message();
      // Each generated CA file holds one certificate, so one authority is loaded.
      EXPECT_EQ((*loaded)->size(), 1u);
      anchors = *loaded;
    }
    Result<HttpResponse> answer = Get(anchors);
    if (c.reaches) {
      ASSERT_TRUE(answer.ok()) << answer.status().message();
      EXPECT_EQ(answer->status, 200);
    } else {
      // A refused certificate must not come back as Unavailable, the status the expected text
      // treats as worth repeating.
      ASSERT_FALSE(answer.ok());
      // Not worth repeating: the certificate does not verify.
      EXPECT_FALSE(answer.status().IsUnavailable()) << answer.status().message();
    }
  }
}

TEST_F(TrustAnchorsTest, AFileWithoutCertificatesIsRefused) {
  // bundle.pem holds only a comment line; both.pem puts a comment line ahead of the two CA
  // certificates, so text outside the PEM blocks must be skipped.
  std::ofstream(dir_ + "/bundle.pem") << "# nothing here\n";
  std::ofstream(dir_ + "/both.pem")
      << "# two\n"
      << std::ifstream(dir_ + "/ca.pem").rdbuf() << std::ifstream(dir_ + "/other.pem").rdbuf();
  struct Case {
    std::string file;
    const char* error;
  };
  // A missing file fails with a message starting "ca_file: "; ca.key is PEM, but it holds a
  // private key, not a certificate, and so counts as holding none.
  const Case kCases[] = {
      {"missing.pem", "ca_file: "},
      {"bundle.pem", "holds no PEM certificate"},
      {"ca.key", "holds no PEM certificate"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    auto loaded = TrustAnchors::Load(PosixFileSystem(), dir_ + "/" + c.file);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.status().message().find(c.error), std::string::npos)
        << loaded.status().message();
  }
  auto both = TrustAnchors::Load(PosixFileSystem(), dir_ + "/both.pem");
  ASSERT_TRUE(both.ok());
  // Both authorities are loaded, and the request succeeds because the private CA is one of them.
  EXPECT_EQ((*both)->size(), 2u);
  EXPECT_TRUE(Get(*both).ok());
}

}  // namespace
}  // namespace kestrel
