/*
 * Checks OptionSet, a command-line parser: options are registered by name with AddText or AddBool,
 * then Parse fills them from an argument list and Usage describes them. Given reads the result
 * back through options() as a name-to-text map, so each case compares its whole outcome at once.
 * The tests cover the --name value and --name=value forms, boolean spellings, help requests, the
 * message for each malformed argument, the usage layout and the fatal error for a name registered
 * twice.
 */
#include "agentkit/config/option_set.h"

#include <gtest/gtest.h>

#include <map>

namespace agentkit {
namespace {

// Each case builds a new set, so values stored by an earlier Parse never appear in a later case.
OptionSet MakeOptions() {
  OptionSet options;
  options.AddText("id", "", "agent's id");
  options.AddText("broker", "", "MQTT broker address");
  options.AddBool("debug", false, "enable debug mode");
  options.AddBool("version", false, "obtain version");
  return options;
}

// Given options as "name=value" texts; booleans as "true"/"false".
std::map<std::string, std::string> Given(const OptionSet& options) {
  std::map<std::string, std::string> given;
  for (const OptionSet::Option& o : options.options()) {
    // text and flag are optional, and an option missing from the arguments has neither, so unset
    // options stay out of the map; booleans become the words the cases use.
    if (o.text) given[o.name] = *o.text;
    if (o.flag) given[o.name] = *o.flag ? "true" : "false";
  }
  return given;
}

TEST(OptionSetTest, ParsesTheAcceptedSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> given;
  };
  // A text option always takes the next argument, even an empty one or one starting with a dash. A
  // boolean given alone is true and takes a value only after =, where spellings such as 1 and F
  // are accepted besides true and false.
  const Case cases[] = {
      {{}, {}},
      {{"--id", "a1"}, {{"id", "a1"}}},
      {{"--id=a1"}, {{"id", "a1"}}},
      {{"--id="}, {{"id", ""}}},
      {{"--id", ""}, {{"id", ""}}},
      {{"--id=a=b"}, {{"id", "a=b"}}},
      // The next argument is the value, also when it looks like an option.
      {{"--id", "--debug"}, {{"id", "--debug"}}},
      {{"--id", "-x"}, {{"id", "-x"}}},
      {{"--debug"}, {{"debug", "true"}}},
      {{"--debug=false"}, {{"debug", "false"}}},
      {{"--debug=true"}, {{"debug", "true"}}},
      {{"--debug=1"}, {{"debug", "true"}}},
      {{"--debug=F"}, {{"debug", "false"}}},
      // A boolean never takes the next argument; "false" is not an option.
      {{"--debug", "false"}, {{"debug", "true"}}},
      // Non-options are ignored, "-" included; "--" ends the options.
      {{"run", "-", "--id", "x", "extra"}, {{"id", "x"}}},
      {{"--id", "x", "--", "--unknown", "--debug"}, {{"id", "x"}}},
      // Last one wins.
      {{"--id", "a", "--id=b"}, {{"id", "b"}}},
      {{"--broker", "tcp://h:1883", "--version", "--debug=false"},
       {{"broker", "tcp://h:1883"}, {"version", "true"}, {"debug", "false"}}},
  };
  // Each case must parse without error before its parsed options are compared.
  for (const Case& c : cases) {
    OptionSet options = MakeOptions();
    Error err = options.Parse(c.args);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Given(options), c.given) << ::testing::PrintToString(c.args);
  }
}

TEST(OptionSetTest, ReportsMalformedOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A single dash followed by letters is read as shorthand letters and reported by its first
  // letter. Three dashes or an empty name are bad syntax, and parsing stops at the first problem.
  const Case cases[] = {
      {{"--unknown"}, "unknown option: --unknown"},
      {{"--unknown=1"}, "unknown option: --unknown"},
      {{"--id"}, "option needs an argument: --id"},
      {{"--debug=maybe"}, "invalid argument \"maybe\" for --debug: must be true or false"},
      {{"--debug="}, "invalid argument \"\" for --debug: must be true or false"},
      {{"-id", "x"}, "unknown shorthand option: 'i' in -id"},
      {{"---id"}, "bad option syntax: ---id"},
      {{"--=x"}, "bad option syntax: --=x"},
      // The first problem is reported.
      {{"--x", "--y"}, "unknown option: --x"},
  };
  for (const Case& c : cases) {
    OptionSet options = MakeOptions();
    Error err = options.Parse(c.args);
    ASSERT_TRUE(err) << ::testing::PrintToString(c.args);
    // These failures must be ordinary errors, told apart from the ErrHelp value that a help
    // request returns.
    EXPECT_NE(err, ErrHelp);
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(OptionSetTest, HelpRequests) {
  // -h and --help count wherever they appear among the options, even with a value. -hx shows that
  // a shorthand group beginning with h is taken as help, not reported as an unknown letter.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--id", "x", "-h"}, {"--help=1"}, {"-hx"}}) {
    OptionSet options = MakeOptions();
    EXPECT_EQ(options.Parse(args), ErrHelp) << ::testing::PrintToString(args);
  }
  // "--id --help": the help text is the id's value.
  OptionSet options = MakeOptions();
  EXPECT_FALSE(options.Parse({"--id", "--help"}));
}

TEST(OptionSetTest, UsageListsOptionsInOrderWithTypesAndDefaults) {
  OptionSet options;
  options.AddText("config-file", "", "agent's configuration file");
  options.AddBool("debug", false, "enable debug mode");
  options.AddText("mode", "fast", "run mode");
  options.AddBool("color", true, "use colours");
  // Options appear in the order they were added, and the descriptions line up three blanks after
  // the longest name-and-type, here "--config-file string". Defaults show for the text "fast",
  // quoted, and for true, but not for the empty text or false.
  EXPECT_EQ(options.Usage("tessil-agent"),
            "Usage of tessil-agent:\n"
            "  --config-file string   agent's configuration file\n"
            "  --debug bool           enable debug mode\n"
            "  --mode string          run mode (default \"fast\")\n"
            "  --color bool           use colours (default true)\n"
            "Boolean options are set by their name alone, or take =true or =false.\n");
}

TEST(OptionSetDeathTest, RegisteringANameTwiceIsAProgrammingError) {
  OptionSet options;
  options.AddText("id", "", "");
  // A duplicate name aborts the process with this message, which EXPECT_DEATH matches, even when
  // the new option is of another kind.
  EXPECT_DEATH(options.AddBool("id", false, ""), "option redefined: id");
}

}  // namespace
}  // namespace agentkit
