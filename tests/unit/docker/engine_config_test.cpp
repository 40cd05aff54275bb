// The Engine's address and TLS settings read from the Docker client
// environment.
#include "services/docker/engine_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace bk::docker {
namespace {

using bk::testing::ScopedEnv;

// Expects an unset DOCKER_HOST to mean /var/run/docker.sock, and a TCP host without a port to get
// 2375, or 2376 when a cert path is set. A cert path turns on TLS, with ca.pem, cert.pem and
// key.pem beneath it, and verify is on only when DOCKER_TLS_VERIFY is set. A host without a
// scheme, an empty unix path and ssh are rejected.
TEST(EngineConfigTest, ReadsDockerHost) {
  struct Case {
    const char* host;
    const char* cert_path;
    const char* verify;
    std::string network, address, error;
    bool tls;
  };
  std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, "unix", "/var/run/docker.sock", "", false},
      {"unix:///tmp/x.sock", nullptr, nullptr, "unix", "/tmp/x.sock", "", false},
      {"tcp://127.0.0.1:2375", nullptr, nullptr, "tcp", "127.0.0.1:2375", "", false},
      {"tcp://10.0.0.1", nullptr, nullptr, "tcp", "10.0.0.1:2375", "", false},
      {"tcp://10.0.0.1", "/certs", nullptr, "tcp", "10.0.0.1:2376", "", true},
      {"tcp://[::1]:99", "/certs", "1", "tcp", "[::1]:99", "", true},
      {"/var/run/docker.sock", nullptr, nullptr, "", "", "unable to parse docker host `/var/run/docker.sock`", false},
      {"unix://", nullptr, nullptr, "", "", "unable to parse docker host `unix://`", false},
      {"ssh://me@host", nullptr, nullptr, "", "",
       "unable to parse docker host `ssh://me@host`: protocol \"ssh\" is not supported", false},
  };
  for (const auto& c : cases) {
    // A nullptr in a case leaves the variable unset, as the trace label shows.
    ScopedEnv host("DOCKER_HOST", c.host);
    ScopedEnv cert("DOCKER_CERT_PATH", c.cert_path);
    ScopedEnv verify("DOCKER_TLS_VERIFY", c.verify);
    auto cfg = EngineConfig::FromEnv();
    SCOPED_TRACE(c.host ? c.host : "(unset)");
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->dial.network, c.network);
    EXPECT_EQ(cfg->dial.address, c.address);
    EXPECT_EQ(cfg->dial.use_tls, c.tls);
    if (c.tls) {
      EXPECT_EQ(cfg->dial.tls.ca_file, std::string(c.cert_path) + "/ca.pem");
      EXPECT_EQ(cfg->dial.tls.cert_file, std::string(c.cert_path) + "/cert.pem");
      EXPECT_EQ(cfg->dial.tls.key_file, std::string(c.cert_path) + "/key.pem");
      EXPECT_EQ(cfg->dial.tls.verify, c.verify != nullptr);
    }
  }
}

// With verify on but no cert path, the files come from $HOME/.docker. The server name is the
// address without its port.
TEST(EngineConfigTest, VerifyWithoutCertPathUsesHomeDocker) {
  ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:2376");
  ScopedEnv cert("DOCKER_CERT_PATH", nullptr);
  ScopedEnv verify("DOCKER_TLS_VERIFY", "1");
  ScopedEnv home("HOME", "/home/me");
  auto cfg = EngineConfig::FromEnv();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->dial.use_tls);
  EXPECT_TRUE(cfg->dial.tls.verify);
  EXPECT_EQ(cfg->dial.tls.ca_file, "/home/me/.docker/ca.pem");
  EXPECT_EQ(cfg->dial.tls.server_name, "127.0.0.1");
}

// Compares dotted parts as numbers, so 1.9 comes before 1.41 (9 < 41), and a missing part counts
// as lower ("1" before "1.1").
TEST(EngineConfigTest, VersionLess) {
  EXPECT_TRUE(VersionLess("1.9", "1.41"));
  EXPECT_TRUE(VersionLess("1.40", "1.41"));
  EXPECT_FALSE(VersionLess("1.41", "1.41"));
  EXPECT_FALSE(VersionLess("1.43", "1.41"));
  EXPECT_TRUE(VersionLess("1", "1.1"));
}

}  // namespace
}  // namespace bk::docker
