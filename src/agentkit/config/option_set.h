#pragma once

// Command-line options of the process.
//
// Syntax: "--name value" or "--name=value"; a boolean option stands alone
// to set it or takes "=true"/"=false" (also 1/0, t/f, TRUE/FALSE, True/False).
// The argument after a text option is its value even when it starts with a
// hyphen ("--token -x1" gives the token "-x1"). Arguments that are not
// options are ignored, "--" ends the options, "--help" and "-h" ask for the
// usage text. An option given twice keeps its last value.
//
// CLI11 is not used here: it reads an argument that starts with a hyphen as
// the next option rather than as the value before it, and its booleans accept
// words (yes/on/enable) that the environment and files do not.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/errors.h"

namespace agentkit {

// Returned by OptionSet::Parse when "--help" or "-h" was given.
extern const Error ErrHelp;  // "help requested"

class OptionSet {
 public:
  enum class Type { kText, kBool };

  struct Option {
    std::string name;
    Type type = Type::kText;
    std::string help;
    std::string default_text;   // kText
    bool default_bool = false;  // kBool
    // Set when the option was given on the command line.
    std::optional<std::string> text;
    std::optional<bool> flag;

    bool Given() const { return text.has_value() || flag.has_value(); }
  };

  // Registers an option. Names are unique; registering one twice is a
  // programming error and ends the process.
  void AddText(std::string name, std::string default_value, std::string help);
  void AddBool(std::string name, bool default_value, std::string help);

  // Reads the arguments after the program name. Returns ErrHelp for
  // "--help"/"-h", or an error describing the first malformed or unknown
  // option ("unknown option: --x", "option needs an argument: --id").
  Error Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one line per option in registration order:
  // name, type, help text and any non-empty default.
  std::string Usage(std::string_view program) const;

  // Options in registration order.
  const std::vector<Option>& options() const { return options_; }
  const Option* Find(std::string_view name) const;

 private:
  Option* FindMutable(std::string_view name);
  void Add(Option option);

  std::vector<Option> options_;
};

}  // namespace agentkit
