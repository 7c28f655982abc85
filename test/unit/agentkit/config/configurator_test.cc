/*
 * Tests Configurator from construction to the decoded agent Config. NewConfigurator takes an
 * environment lookup. BaseArguments registers the standard options, and Settings() layers
 * command-line options, prefixed environment variables, one loaded file and defaults, in that
 * order of precedence. LoadConfigFile searches one directory for a name under several extensions,
 * checks the agent type and either merges the file or leaves the settings unchanged. AgentConfig
 * decodes the merged settings leniently and checks identity fields in a fixed order. Prepare
 * builds each configurator the same way, so cases differ only in environment, arguments and files.
 */
#include "agentkit/config/configurator.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "unit/agentkit/config/temp_dir.h"

namespace agentkit {
namespace {

using Env = std::map<std::string, std::string>;

// Tests never read the real process environment. A missing name gives nullopt, which is kept
// distinct from an empty value.
EnvLookup MapEnv(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A configurator prepared the way the program prepares it.
Configurator Prepare(const Env& env, const std::vector<std::string>& args = {}) {
  Configurator c = NewConfigurator(MapEnv(env));
  c.BaseArguments();
  c.Options().AddText("broker", "", "MQTT broker address");
  c.Settings().SetEnvPrefix("tessil");
  c.Settings().AutomaticEnv();
  c.Settings().SetDefault("type", "vimo.dozazavuduva");
  c.Settings().SetDefault("gateway", "127.0.0.1:9090");
  c.Settings().SetDefault("broker", "127.0.0.1:1883");
  // A parse failure fails the test but still returns the configurator. BindOptions runs only after
  // Parse, when the option values are known.
  Error err = c.Options().Parse(args);
  EXPECT_FALSE(err) << err.Message();
  c.Settings().BindOptions(c.Options());
  return c;
}

// On failure this records the error and returns "<error>", so the caller's comparison also fails
// with a visible value.
std::string GetString(const Configurator& c, std::string_view key) {
  Result<std::string> v = c.Settings().GetString(key);
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v.ok() ? *v : "<error>";
}

TEST(ConfiguratorTest, NewConfiguratorStartsEmpty) {
  Configurator c = NewConfigurator(MapEnv({{"ID", "from-env"}, {"TESSIL_ID", "x"}}));
  EXPECT_EQ(SettingsLoader::kKeyDelimiter, ".");
  EXPECT_EQ(c.Settings().config_name(), "config");
  EXPECT_TRUE(c.Settings().config_paths().empty());
  // No prefix, no automatic lookup: the environment is not read.
  EXPECT_FALSE(c.Settings().Get("id").has_value());
  EXPECT_TRUE(c.Options().options().empty());
  // BaseArguments registers exactly these six options in this order, and "version" is a boolean
  // flag.
  c.BaseArguments();
  std::vector<std::string> names;
  for (const auto& o : c.Options().options()) names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"config-file", "id", "token", "gateway", "debug",
                                             "version"}));
  EXPECT_EQ(c.Options().Find("gateway")->help, "gateway address and port (e.g. 127.0.0.1:9090)");
  EXPECT_EQ(c.Options().Find("version")->type, OptionSet::Type::kBool);
}

TEST(ConfiguratorTest, PrecedenceOptionEnvFileDefault) {
  testutil::TempDir dir;
  const std::string file = dir.Write("agent.json", R"({"gateway": "file:1", "id": "file-id"})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    bool load_file;
    std::string gateway;
  };
  // Option beats environment, environment beats file, and file beats default. An empty variable
  // counts as unset and falls through to the next layer, but an empty option "--gateway=" still
  // wins. Only the upper-case prefixed name is looked up.
  const Case cases[] = {
      {"default", {}, {}, false, "127.0.0.1:9090"},
      {"file over default", {}, {}, true, "file:1"},
      {"env over file", {}, {{"TESSIL_GATEWAY", "env:1"}}, true, "env:1"},
      {"option over env", {"--gateway", "opt:1"}, {{"TESSIL_GATEWAY", "env:1"}}, true, "opt:1"},
      {"empty env ignored", {}, {{"TESSIL_GATEWAY", ""}}, true, "file:1"},
      {"empty env falls to default", {}, {{"TESSIL_GATEWAY", ""}}, false, "127.0.0.1:9090"},
      {"empty option still wins", {"--gateway="}, {{"TESSIL_GATEWAY", "env:1"}}, true, ""},
      {"lower-case variable is not read",
       {},
       {{"tessil_gateway", "env:1"}},
       false,
       "127.0.0.1:9090"},
  };
  for (const Case& c : cases) {
    Configurator configurator = Prepare(c.env, c.args);
    if (c.load_file) {
      ASSERT_FALSE(configurator.LoadConfigFile(file)) << c.name;
    }
    EXPECT_EQ(GetString(configurator, "gateway"), c.gateway) << c.name;
  }
}

TEST(ConfiguratorTest, KeysIgnoreCase) {
  testutil::TempDir dir;
  // The file's keys are upper or mixed case, yet "Id" and the Config fields still find them. Debug
  // comes from TESSIL_DEBUG="true".
  const std::string file = dir.Write("agent.yaml", "ID: a1\nToken: t1\nGATEWAY: g:1\n");
  Configurator c = Prepare({{"TESSIL_DEBUG", "true"}});
  ASSERT_FALSE(c.LoadConfigFile(file));
  EXPECT_EQ(GetString(c, "Id"), "a1");
  Result<Config> config = c.AgentConfig();
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->Id, "a1");
  EXPECT_EQ(config->Token, "t1");
  EXPECT_EQ(config->Gateway, "g:1");
  EXPECT_TRUE(config->Debug);
  // The variable name is the prefix and the key upper-cased, joined by an underscore; the hyphen
  // is kept.
  EXPECT_EQ(c.Settings().EnvName("config-file"), "TESSIL_CONFIG-FILE");
}

// Keys without option and default exist only when the file has them, and
// only then does their environment variable count.
TEST(ConfiguratorTest, ControllerSecretEnvironmentNeedsAFileKey) {
  testutil::TempDir dir;
  const std::string without = dir.Write("a/agent.json", R"({"id": "i", "token": "t"})");
  const std::string with =
      dir.Write("b/agent.json", R"({"id": "i", "token": "t", "controller-secret": "file-secret"})");
  const Env env = {{"TESSIL_CONTROLLER-SECRET", "env-secret"}, {"TESSIL_CONTROLLER-ID", "env-id"}};

  // Trace: "controller-secret" has no option or default. With the first file it is not a key, so
  // TESSIL_CONTROLLER-SECRET is ignored and the secret is empty. With the second file the key
  // exists, so the variable overrides "file-secret". "controller-id" is in neither file, so its
  // variable never counts.
  Configurator no_key = Prepare(env);
  ASSERT_FALSE(no_key.LoadConfigFile(without));
  Result<Config> a = no_key.AgentConfig();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->ControllerSecret, "");
  EXPECT_EQ(a->ControllerId, "");

  Configurator file_key = Prepare(env);
  ASSERT_FALSE(file_key.LoadConfigFile(with));
  Result<Config> b = file_key.AgentConfig();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->ControllerSecret, "env-secret");
  EXPECT_EQ(b->ControllerId, "");

  Configurator file_only = Prepare({});
  ASSERT_FALSE(file_only.LoadConfigFile(with));
  EXPECT_EQ(file_only.AgentConfig()->ControllerSecret, "file-secret");
}

// The same settings written in every syntax give the same record.
TEST(ConfiguratorTest, EverySyntaxGivesTheSameSettings) {
  struct Fixture {
    const char* file;
    const char* text;
  };
  // The fixtures use the spellings each syntax allows: booleans as true, 1 or T; "=", ":" or a
  // blank as the properties separator; dotenv's export, quotes and trailing comment; .env's
  // upper-case names. Flat "broker.port" is written beside nested tables. All must decode to the
  // same Config.
  const Fixture fixtures[] = {
      {"agent.json", R"({
  "id": "agent-1", "token": "tok", "gateway": "10.0.0.1:9090", "debug": true,
  "controller-id": "ctl", "broker": {"port": 1883}
})"},
      {"agent.toml", R"(id = "agent-1"
token = "tok"
gateway = "10.0.0.1:9090"
debug = true
controller-id = "ctl"
[broker]
port = 1883
)"},
      {"agent.yaml", R"(id: agent-1
token: tok
gateway: 10.0.0.1:9090
debug: true
controller-id: ctl
broker:
  port: 1883
)"},
      {"agent.yml",
       "{id: agent-1, token: tok, gateway: '10.0.0.1:9090', debug: true, "
       "controller-id: ctl, broker: {port: 1883}}\n"},
      {"agent.properties", R"(# agent
id=agent-1
token: tok
gateway 10.0.0.1:9090
debug=true
controller-id=ctl
broker.port=1883
)"},
      {"agent.props",
       "id=agent-1\ntoken=tok\ngateway=10.0.0.1:9090\ndebug=1\n"
       "controller-id=ctl\nbroker.port=1883\n"},
      {"agent.prop",
       "id=agent-1\ntoken=tok\ngateway=10.0.0.1:9090\ndebug=T\n"
       "controller-id=ctl\nbroker.port=1883\n"},
      {"agent.hcl", R"(id = "agent-1"
token = "tok"
gateway = "10.0.0.1:9090"
debug = true
controller-id = "ctl"
broker.port = 1883
)"},
      {"agent.dotenv", R"(# agent
id=agent-1
export token="tok"
gateway='10.0.0.1:9090'
debug=true
controller-id=ctl # comment
broker.port=1883
)"},
      {"agent.env",
       "ID=agent-1\nTOKEN=tok\nGATEWAY=10.0.0.1:9090\nDEBUG=true\n"
       "CONTROLLER-ID=ctl\nBROKER.PORT=1883\n"},
      {"agent.ini", R"(; agent
id = agent-1
token = tok
gateway = 10.0.0.1:9090
debug = true
controller-id = ctl
[broker]
port = 1883
)"},
  };
  for (const Fixture& f : fixtures) {
    testutil::TempDir dir;
    const std::string path = dir.Write(f.file, f.text);
    Configurator c = Prepare({});
    Error err = c.LoadConfigFile(path);
    ASSERT_FALSE(err) << f.file << ": " << err.Message();
    EXPECT_EQ(c.Settings().config_file_used(), path);
    Result<Config> config = c.AgentConfig();
    ASSERT_TRUE(config.ok()) << f.file << ": " << config.error().Message();
    EXPECT_EQ(config->Id, "agent-1") << f.file;
    EXPECT_EQ(config->Token, "tok") << f.file;
    EXPECT_EQ(config->Type, "vimo.dozazavuduva") << f.file;
    EXPECT_EQ(config->Gateway, "10.0.0.1:9090") << f.file;
    EXPECT_TRUE(config->Debug) << f.file;
    EXPECT_EQ(config->ControllerId, "ctl") << f.file;
    // The port is compared as text even where the file wrote a number, because GetString converts
    // scalars.
    EXPECT_EQ(GetString(c, "broker.port"), "1883") << f.file;
    // A key holding nested keys is not a value.
    Result<std::string> broker = c.Settings().GetString("broker");
    ASSERT_FALSE(broker.ok()) << f.file;
    EXPECT_EQ(broker.error().Message(),
              "'broker' expected type 'text', got unconvertible type 'table'");
  }
}

TEST(ConfiguratorTest, MalformedFileReportsTheParser) {
  testutil::TempDir dir;
  const std::string path = dir.Write("agent.json", "{\"id\": }");
  Configurator c = Prepare({});
  Error err = c.LoadConfigFile(path);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrConfigParse));
  // rfind(prefix, 0) == 0 is a starts-with check, so only the beginning of the parser's message is
  // pinned. The empty file_settings shows that a failed parse merges nothing.
  EXPECT_EQ(
      err.Message().rfind("While parsing config: [json.exception.parse_error.101] parse error "
                          "at line 1, column 8",
                          0),
      0u)
      << err.Message();
  EXPECT_TRUE(c.Settings().file_settings().empty());
}

TEST(ConfiguratorTest, SearchRules) {
  testutil::TempDir dir;
  const std::string d = dir.path().string();
  dir.Write("both/agent.yaml", "id: from-yaml\n");
  dir.Write("both/agent.json", R"({"id": "from-json"})");
  dir.Write("conf/agent.conf", "id = from-conf\n");
  dir.Write("mixed/agent.conf", "id = from-conf\n");
  dir.Write("mixed/agent.toml", "id = \"from-toml\"\n");
  dir.Write("repeat/agent.toml", "id = \"repeat\"\n");
  dir.Write("plain/config.ini", "id = plain-config\n");
  dir.Write("dirfirst/agent.yaml", "id: from-yaml\n");
  std::filesystem::create_directories(dir.path() / "dirfirst" / "agent.json");
  dir.Write("noext/agentcfg.hcl", "id = \"noext\"\n");

  struct Case {
    std::string path;
    std::string id;  // empty: expect `error`
    std::string error;
  };
  // The extension is stripped, and the stem is looked for in the path's directory with each listed
  // extension in a fixed order. For "both/agent.yaml", the stem "agent" finds agent.json before
  // agent.yaml. An empty id marks a not-found case whose message lists the searched directories.
  const Case cases[] = {
      // json is tried before yaml, whatever extension the path names.
      {d + "/both/agent.yaml", "from-json", ""},
      {d + "/both/agent", "from-json", ""},
      // Only the listed extensions are searched.
      {d + "/conf/agent.conf", "", "Config File \"agent\" Not Found in \"[" + d + "/conf]\""},
      {d + "/mixed/agent.conf", "from-toml", ""},
      // Every occurrence of the extension goes.
      {d + "/repeat/agent.toml.toml", "repeat", ""},
      // Nothing left of the name, or no name at all: "config".
      {d + "/plain/.ini", "plain-config", ""},
      {d + "/plain/", "plain-config", ""},
      // Directories are not files.
      {d + "/dirfirst/agent.json", "from-yaml", ""},
      {d + "/noext/agentcfg", "noext", ""},
      // A bare file name adds no directory to search.
      {"agent.yaml", "", "Config File \"agent\" Not Found in \"[]\""},
      {d + "/missing/agent.yaml", "", "Config File \"agent\" Not Found in \"[" + d + "/missing]\""},
  };
  for (const Case& c : cases) {
    Configurator configurator = Prepare({});
    Error err = configurator.LoadConfigFile(c.path);
    if (c.id.empty()) {
      ASSERT_TRUE(err) << c.path;
      EXPECT_TRUE(err.Is(ErrConfigFileNotFound));
      EXPECT_EQ(err.Message(), c.error);
    } else {
      ASSERT_FALSE(err) << c.path << ": " << err.Message();
      EXPECT_EQ(GetString(configurator, "id"), c.id) << c.path;
    }
  }
}

TEST(ConfiguratorTest, SearchDirectoriesAccumulateOnce) {
  testutil::TempDir dir;
  const std::string d = dir.path().string();
  Configurator c = Prepare({});
  // Both loads fail because no file exists. "two/../one" normalizes to the same directory, so
  // "one" is listed once and "two" is appended after it.
  EXPECT_TRUE(c.LoadConfigFile(d + "/one/agent.json"));
  EXPECT_TRUE(c.LoadConfigFile(d + "/two/../one/agent.json"));
  Error err = c.LoadConfigFile(d + "/two/agent.json");
  EXPECT_EQ(err.Message(), "Config File \"agent\" Not Found in \"[" + d + "/one " + d + "/two]\"");
}

TEST(ConfiguratorTest, DirectoryExpansion) {
  testutil::TempDir dir;
  const std::string d = dir.path().string();
  dir.Write("home/cfg/agent.yaml", "id: home\n");
  dir.Write("var/agent.toml", "id = \"var\"\n");
  const Env env = {{"HOME", d + "/home"}, {"CONF_DIR", d + "/var"}};
  struct Case {
    std::string path;
    std::string id;
  };
  const Case cases[] = {
      {"$HOME/cfg/agent.yaml", "home"},
      {"$CONF_DIR/agent.toml", "var"},
      {"${CONF_DIR}/agent.toml", "var"},
      // Relative to the working directory.
      {std::filesystem::relative(dir.path() / "var", std::filesystem::current_path()).string() +
           "/agent.toml",
       "var"},
  };
  for (const Case& c : cases) {
    Configurator configurator = Prepare(env);
    Error err = configurator.LoadConfigFile(c.path);
    ASSERT_FALSE(err) << c.path << ": " << err.Message();
    EXPECT_EQ(GetString(configurator, "id"), c.id) << c.path;
  }
  // An unset variable expands to nothing.
  Configurator unset = Prepare({});
  // "$NOT_SET" expands to nothing, so the directory searched becomes "/tessil".
  EXPECT_EQ(unset.LoadConfigFile("$NOT_SET/tessil/agent.yaml").Message(),
            "Config File \"agent\" Not Found in \"[/tessil]\"");
}

TEST(ConfiguratorTest, UnreadableFileGivesTheSystemError) {
  testutil::TempDir dir;
  // A socket is found by the search but cannot be opened, even by root.
  const std::string socket_path = dir.Path("agent.json");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  Configurator c = Prepare({});
  Error err = c.LoadConfigFile(dir.Path("agent.yaml"));
  ::close(fd);
  EXPECT_EQ(err.Message(), "open " + socket_path + ": No such device or address");

  // Permission bits do not stop root, so the locked-file check runs only for other users.
  if (::geteuid() != 0) {
    testutil::TempDir locked;
    const std::string path = locked.Write("agent.toml", "id = \"x\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::none);
    Configurator d = Prepare({});
    EXPECT_EQ(d.LoadConfigFile(path).Message(), "open " + path + ": Permission denied");
  }
}

TEST(ConfiguratorTest, AgentTypeCheck) {
  testutil::TempDir dir;
  const std::string other = dir.Write("other/agent.json", R"({"type": "other.type", "id": "x"})");
  const std::string same =
      dir.Write("same/agent.json", R"({"type": "vimo.dozazavuduva", "id": "x"})");
  const std::string none = dir.Write("none/agent.json", R"({"id": "x"})");
  const std::string empty = dir.Write("empty/agent.json", R"({"type": "", "id": "x"})");

  Configurator wrong = Prepare({});
  // The file's "other.type" differs from the default type, so the whole file is rejected. "id"
  // reads empty and "type" still reads the default.
  EXPECT_EQ(wrong.LoadConfigFile(other).Message(),
            "other.type is the wrong agent type. The agent type must be: vimo.dozazavuduva");
  // The rejected file leaves nothing behind.
  EXPECT_EQ(GetString(wrong, "id"), "");
  EXPECT_EQ(GetString(wrong, "type"), "vimo.dozazavuduva");

  // A matching type, a missing "type" and an empty "type" are all accepted.
  for (const std::string& accepted : {same, none, empty}) {
    Configurator c = Prepare({});
    EXPECT_FALSE(c.LoadConfigFile(accepted)) << accepted;
    EXPECT_EQ(GetString(c, "id"), "x");
  }

  // TESSIL_TYPE is both the expectation and what "type" reads afterwards.
  Configurator shadowed = Prepare({{"TESSIL_TYPE", "custom.type"}});
  EXPECT_FALSE(shadowed.LoadConfigFile(other));
  EXPECT_EQ(GetString(shadowed, "type"), "custom.type");
  // An empty TESSIL_TYPE counts as unset, so the file's "other.type" is checked against the
  // default and refused.
  Configurator empty_env = Prepare({{"TESSIL_TYPE", ""}});
  EXPECT_TRUE(empty_env.LoadConfigFile(other));

  // Without a default for "type" the check cannot run, so even a file without a type is refused.
  Configurator no_default = NewConfigurator(MapEnv({}));
  EXPECT_EQ(no_default.LoadConfigFile(none).Message(), "you must specify a default agent type");
}

TEST(ConfiguratorTest, LenientDecoding) {
  struct Case {
    const char* name;
    Env env;
    const char* json;  // written as agent.json when not empty
    std::string id;
    bool debug;
    std::string error;
  };
  // Booleans accept "1", "False", "t" and "" as text and any number, nonzero as true: 2 is true
  // and 0 is false. "maybe" fails. Numbers decode into text as their digits, and true decodes as
  // "1". Lists and tables never convert to text. Every failure is gathered into one message with a
  // count.
  const Case cases[] = {
      {"env 1 is true", {{"TESSIL_ID", "i"}, {"TESSIL_DEBUG", "1"}}, "", "i", true, ""},
      {"env False", {{"TESSIL_ID", "i"}, {"TESSIL_DEBUG", "False"}}, "", "i", false, ""},
      {"env maybe fails",
       {{"TESSIL_ID", "i"}, {"TESSIL_DEBUG", "maybe"}},
       "",
       "",
       false,
       "cannot parse 'debug' as bool: \"maybe\" is not a boolean"},
      {"number id becomes digits",
       {},
       R"({"id": 1234567890123, "debug": 2})",
       "1234567890123",
       true,
       ""},
      {"float id", {}, R"({"id": 1.5, "debug": 0})", "1.5", false, ""},
      {"boolean id", {}, R"({"id": true, "debug": "t"})", "1", true, ""},
      {"text debug empty is false", {}, R"({"id": "i", "debug": ""})", "i", false, ""},
      {"list id fails",
       {},
       R"({"id": ["a"]})",
       "",
       false,
       "'id' expected type 'text', got unconvertible type 'list'"},
      {"table gateway fails",
       {},
       R"({"id": "i", "gateway": {"host": "h"}})",
       "",
       false,
       "'gateway' expected type 'text', got unconvertible type 'table'"},
      {"all failures listed",
       {{"TESSIL_DEBUG", "maybe"}},
       R"({"id": ["a"]})",
       "",
       false,
       "2 errors decoding: 'id' expected type 'text', got unconvertible type 'list'; "
       "cannot parse 'debug' as bool: \"maybe\" is not a boolean"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    Env env = c.env;
    // A token is always set, so the missing-token check never hides the decoding result under
    // test.
    env["TESSIL_TOKEN"] = "t";
    Configurator configurator = Prepare(env);
    if (*c.json != '\0') {
      ASSERT_FALSE(configurator.LoadConfigFile(dir.Write("agent.json", c.json))) << c.name;
    }
    Result<Config> config = configurator.AgentConfig();
    if (c.error.empty()) {
      ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().Message();
      EXPECT_EQ(config->Id, c.id) << c.name;
      EXPECT_EQ(config->Debug, c.debug) << c.name;
    } else {
      ASSERT_FALSE(config.ok()) << c.name;
      EXPECT_EQ(config.error().Message(), c.error) << c.name;
    }
  }
}

TEST(ConfiguratorTest, IdentityChecksInOrder) {
  struct Case {
    std::vector<std::string> args;
    Error error;
  };
  // The id is checked before the token and the token before the gateway. An emptied gateway is
  // reported only once id and token are both present.
  const Case cases[] = {
      {{}, ErrMissingId},
      {{"--gateway="}, ErrMissingId},
      {{"--id", "i"}, ErrMissingToken},
      {{"--token", "t", "--gateway="}, ErrMissingId},
      {{"--id", "i", "--token", "t", "--gateway="}, ErrMissingGateway},
  };
  for (const Case& c : cases) {
    Result<Config> config = Prepare({}, c.args).AgentConfig();
    ASSERT_FALSE(config.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(config.error(), c.error) << config.error().Message();
  }
  // A type emptied by the file.
  testutil::TempDir dir;
  Configurator empty_type = Prepare({}, {"--id", "i", "--token", "t"});
  // The file's empty "type" overrides the default, so AgentConfig reports ErrMissingType instead
  // of using "vimo.dozazavuduva".
  ASSERT_FALSE(empty_type.LoadConfigFile(dir.Write("agent.yaml", "type: ''\n")));
  EXPECT_EQ(empty_type.AgentConfig().error(), ErrMissingType);
  EXPECT_EQ(ErrMissingType.Message(), "missing agent type");

  // Identifier and token are enough: type and gateway have defaults.
  Result<Config> complete = Prepare({}, {"--id", "i", "--token", "t"}).AgentConfig();
  ASSERT_TRUE(complete.ok());
  EXPECT_EQ(complete->Id, "i");
  EXPECT_EQ(complete->Token, "t");
  EXPECT_EQ(complete->Type, "vimo.dozazavuduva");
  EXPECT_EQ(complete->Gateway, "127.0.0.1:9090");
  EXPECT_FALSE(complete->Debug);
  EXPECT_EQ(complete->ControllerId, "");
}

TEST(SettingsLoaderTest, DecodeMatchesFieldNamesAndKeepsUnmatchedFields) {
  // Decode matches each field name to a key without regard to case. A field whose name matches no
  // key keeps its preset value.
  for (const char* key : {"RootTopic", "roottopic", "ROOTTOPIC"}) {
    testutil::TempDir dir;
    Configurator c = Prepare({});
    ASSERT_FALSE(c.LoadConfigFile(dir.Write("agent.json", fmt::format(R"({{"{}": "/x"}})", key))));
    std::string root_topic = "/preset";
    std::string untouched = "keep";
    ASSERT_FALSE(c.Settings().Decode({{"RootTopic", &root_topic}, {"not-a-key", &untouched}}));
    EXPECT_EQ(root_topic, "/x") << key;
    EXPECT_EQ(untouched, "keep");
  }
  // Without the key, even its environment variable does not reach the field.
  Configurator c = Prepare({{"TESSIL_ROOTTOPIC", "/env"}});
  std::string root_topic = "/preset";
  // No file supplied "roottopic", so Decode leaves the field at "/preset" despite
  // TESSIL_ROOTTOPIC.
  ASSERT_FALSE(c.Settings().Decode({{"RootTopic", &root_topic}}));
  EXPECT_EQ(root_topic, "/preset");
}

}  // namespace
}  // namespace agentkit
