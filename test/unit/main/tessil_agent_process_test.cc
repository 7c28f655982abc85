// The tessil-agent program run as a process, with a controlled environment:
// no TESSIL_* variables unless a test sets them, HOME in a temporary directory.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <grpcpp/support/status.h>

#include "fakes/fake_gateway.h"
#include "unit/agentkit/config/temp_dir.h"
#include "unit/main/subprocess.h"

namespace {

class TessilAgentProcessTest : public ::testing::Test {
 protected:
  // A valid start hands over to the gateway runner; this gateway refuses the
  // agent (NOT_FOUND), so the runner gives up and the program ends with 0.
  TessilAgentProcessTest() {
    gateway_.EndNewStreams(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown agent"));
  }

  // The environment is built from scratch: HOME in the test's temporary directory, a fixed PATH
  // and LANG, and the fake gateway's address. The test's own entries are appended after these.
  testutil::ProcessResult Run(const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {}) {
    std::vector<std::string> full_env = {"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin",
                                         "LANG=C", "TESSIL_GATEWAY=" + gateway_.Address()};
    full_env.insert(full_env.end(), env.begin(), env.end());
    return testutil::RunProcess(TESSIL_AGENT_BINARY, args, full_env);
  }

  // The block is three lines. First the version the binary was built with. Then a commit of at
  // least four lower-case hex digits, or "unknown". Then a build time as dd.mm.yyyy hh:mm:ss.
  // `(.|\n)*` allows any later output.
  static void ExpectVersionBlock(const std::string& out) {
    static const std::regex block(
        "Version : " TESSIL_AGENT_VERSION
        "\nCommit  : ([0-9a-f]{4,}|unknown)\nBuilt   : \\d\\d\\.\\d\\d\\.\\d{4} "
        "\\d\\d:\\d\\d:\\d\\d\n(.|\n)*");
    EXPECT_TRUE(std::regex_match(out, block)) << out;
  }

  // A fatal start ends with status 1. stderr holds a 20-character stamp ("yyyy/mm/dd hh:mm:ss"
  // plus a space), then the message and a single line feed. The version block is still printed
  // first, but the broker settings never are.
  static void ExpectFatal(const testutil::ProcessResult& r, const std::string& message) {
    EXPECT_EQ(r.exit_status, 1);
    static const std::regex stamp("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    ASSERT_GE(r.err.size(), 20u) << r.err;
    EXPECT_TRUE(std::regex_match(r.err.substr(0, 20), stamp)) << r.err;
    EXPECT_EQ(r.err.substr(20), message + "\n");
    ExpectVersionBlock(r.out);
    EXPECT_EQ(r.out.find("Broker URL"), std::string::npos) << r.out;
  }

  fakes::FakeGateway gateway_;
  testutil::TempDir home_;
};

TEST_F(TessilAgentProcessTest, VersionEndsWithStatusZeroWithoutIdentity) {
  // `--version` and TESSIL_VERSION=true must behave the same. Exactly three line feeds means
  // nothing follows the version block, and no identity is needed.
  for (const testutil::ProcessResult& r : {Run({"--version"}), Run({}, {"TESSIL_VERSION=true"})}) {
    EXPECT_EQ(r.exit_status, 0);
    ExpectVersionBlock(r.out);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(TessilAgentProcessTest, MissingIdentityIsFatalAfterTheVersionBlock) {
  ExpectFatal(Run({}), "agent configuration error: missing agent id");
}

TEST_F(TessilAgentProcessTest, HelpAndOptionErrorsEndWithStatusTwo) {
  // `rfind(prefix, 0) == 0` is a starts-with test: usage goes to stderr, stdout stays empty and
  // the status is 2.
  for (const char* help : {"--help", "-h"}) {
    testutil::ProcessResult r = Run({help});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Usage of tessil-agent:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("--broker-debug bool    enable MQTT client debug mode"),
              std::string::npos);
  }
  // An unknown option also ends with status 2, with its own message placed before the usage text.
  testutil::ProcessResult unknown = Run({"--id", "i", "--no-such-option"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("unknown option: --no-such-option\nUsage of tessil-agent:\n", 0), 0u)
      << unknown.err;
}

TEST_F(TessilAgentProcessTest, ValidStartPrintsTheBrokerSettings) {
  // The same identity is given three ways: flags, `--id=` with the token from the environment, and
  // the id from the environment. `--debug` followed by `false`, and a repeated `--debug`, are
  // accepted. An empty TESSIL_BROKER still leaves the default broker in place.
  for (const testutil::ProcessResult& r :
       {Run({"--id", "agent-1", "--token", "tok"}),
        Run({"--id=agent-1", "--debug", "--debug=false"}, {"TESSIL_TOKEN=tok", "TESSIL_BROKER="}),
        Run({"--debug", "false"}, {"TESSIL_ID=agent-1", "TESSIL_TOKEN=tok"})}) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ExpectVersionBlock(r.out);
    const size_t settings = r.out.find("Broker URL");
    ASSERT_NE(settings, std::string::npos) << r.out;
    const std::string lines = "Broker URL : 127.0.0.1:1883\nRoot topic : /tsl4v2\n";
    EXPECT_EQ(r.out.substr(settings, lines.size()), lines);
    // "Exiting" at info level is logged once the runner gives up after the gateway's refusal.
    EXPECT_NE(r.out.find("\tinfo\tExiting"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(TessilAgentProcessTest, BrokerChecks) {
  // An explicitly empty `--broker` is fatal, unlike the empty TESSIL_BROKER in the previous test.
  ExpectFatal(Run({"--id=i", "--token=t", "--broker="}), "you must provide a MQTT broker address");

  testutil::TempDir dir;
  // The two files break the root topic in different ways and get different messages. The second
  // file is passed through the TESSIL_CONFIG-FILE variable instead of the flag.
  const std::string other = dir.Write("other/agent.yaml", "RootTopic: /tsl4v3\n");
  const std::string space = dir.Write("space/agent.json", R"({"roottopic": "/tsl 4v2"})");
  ExpectFatal(Run({"--id=i", "--token=t", "--config-file", other}),
              "invalid root topic, it must be /tsl4v2");
  ExpectFatal(Run({"--id=i", "--token=t"}, {"TESSIL_CONFIG-FILE=" + space}), "invalid root-topic");
}

TEST_F(TessilAgentProcessTest, ConfigFileUnderHome) {
  const std::string file =
      home_.Write("etc/agent.toml", "id = \"from-file\"\ntoken = \"t\"\nbroker = \"tcp://f:1\"\n");
  // `$HOME` in the path is expanded against the HOME passed in by Run.
  testutil::ProcessResult r = Run({"--config-file", "$HOME/etc/agent.toml"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("Broker URL : tcp://f:1\n"), std::string::npos) << r.out;

  testutil::ProcessResult missing = Run({"--config-file", "$HOME/nowhere/agent.toml"});
  // The message names the config base name "agent" and the directory searched, with HOME already
  // expanded.
  ExpectFatal(missing, "error loading config file: Config File \"agent\" Not Found in \"[" +
                           home_.path().string() + "/nowhere]\"");
}

}  // namespace
