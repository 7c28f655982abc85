/*
 * Keeps the registered command-line options in registration order and fills in their values from
 * an argument list. AddText and AddBool build an Option and pass it to Add, which refuses a second
 * option with the same name. Parse looks up each "--name" with Find and stores a flag or a text
 * into that option, and Usage lists the options in the same order. Parse stops at the first error
 * and keeps any values it set before it.
 */
#include "agentkit/config/option_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "agentkit/config/quote_text.h"
#include "agentkit/config/setting_value.h"

namespace agentkit {

// Parse returns this for any "-h…" argument and for "--help" when no option of that name is
// registered, and callers compare the result against it.
const Error ErrHelp = Error::New("help requested");

void OptionSet::Add(Option option) {
  // A repeated name prints a message to stderr and aborts, so no process runs with two options of
  // the same name.
  if (Find(option.name) != nullptr) {
    std::fprintf(stderr, "option redefined: %s\n", option.name.c_str());
    std::abort();
  }
  options_.push_back(std::move(option));
}

void OptionSet::AddText(std::string name, std::string default_value, std::string help) {
  Option o;
  o.name = std::move(name);
  o.type = Type::kText;
  o.help = std::move(help);
  o.default_text = std::move(default_value);
  Add(std::move(o));
}

void OptionSet::AddBool(std::string name, bool default_value, std::string help) {
  Option o;
  o.name = std::move(name);
  o.type = Type::kBool;
  o.help = std::move(help);
  o.default_bool = default_value;
  Add(std::move(o));
}

// A linear search. Add keeps names unique, so at most one option matches.
const OptionSet::Option* OptionSet::Find(std::string_view name) const {
  auto it = std::find_if(options_.begin(), options_.end(),
                         [&](const Option& o) { return o.name == name; });
  return it == options_.end() ? nullptr : &*it;
}

// The cast is sound here because this member runs on a non-const object.
OptionSet::Option* OptionSet::FindMutable(std::string_view name) {
  return const_cast<Option*>(Find(name));
}

Error OptionSet::Parse(const std::vector<std::string>& args) {
  // `i` is advanced inside the body because a text option may consume the following argument.
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i++];
    // "-" alone and anything without a leading hyphen is not an option.
    if (arg.size() < 2 || arg[0] != '-') continue;
    // "--" ends option parsing, and later arguments are ignored even if they start with a hyphen.
    if (arg == "--") break;
    if (arg[1] != '-') {
      // Single-hyphen forms: only the help request exists.
      if (arg[1] == 'h') return ErrHelp;
      return Errorf("unknown shorthand option: '{}' in {}", arg[1], arg);
    }
    std::string_view body = std::string_view(arg).substr(2);
    // "---x" and "--=x" are refused, as is "--" followed by nothing (handled above) or by a hyphen
    // or "=".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Errorf("bad option syntax: {}", arg);
    }
    const size_t eq = body.find('=');
    const std::string name(body.substr(0, eq));
    std::optional<std::string> inline_value;
    // Only the first "=" splits, so "--token=a=b" gives the name "token" and the value "a=b".
    if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));

    Option* option = FindMutable(name);
    if (option == nullptr) {
      // "help" acts as a request only when no option named "help" is registered.
      if (name == "help") return ErrHelp;
      return Errorf("unknown option: --{}", name);
    }
    if (option->type == Type::kBool) {
      if (!inline_value) {
        // A bare boolean never takes the next argument. "--debug false" sets true, and "false" is
        // then skipped as a non-option.
        option->flag = true;
        continue;
      }
      std::optional<bool> b = ParseBoolText(*inline_value);
      if (!b) {
        return Errorf("invalid argument {} for --{}: must be true or false",
                      QuoteText(*inline_value), name);
      }
      option->flag = *b;
      continue;
    }
    if (inline_value) {
      // A repeated option is stored again, so the last one wins.
      option->text = std::move(*inline_value);
    } else if (i < args.size()) {
      // The next argument is taken as it is, even with a leading hyphen, so "--id --debug" sets id
      // to "--debug".
      option->text = args[i++];
    } else {
      return Errorf("option needs an argument: --{}", name);
    }
  }
  return {};
}

std::string OptionSet::Usage(std::string_view program) const {
  // All heads are built first so that the widest is known before any padding. "--config-file
  // string" is 20 characters, "--debug bool" is 12.
  std::vector<std::string> heads;
  size_t width = 0;
  for (const Option& o : options_) {
    heads.push_back(fmt::format("--{} {}", o.name, o.type == Type::kBool ? "bool" : "string"));
    width = std::max(width, heads.back().size());
  }
  std::string usage = fmt::format("Usage of {}:\n", program);
  for (size_t i = 0; i < options_.size(); ++i) {
    const Option& o = options_[i];
    // Each head is padded to the widest head, then three spaces come before the help. With a
    // widest head of 20, help text starts in column 26 after the two-space indent.
    std::string line = fmt::format("  {:<{}}   {}", heads[i], width, o.help);
    // A default is shown only for a non-empty text or a true boolean, since an empty text and
    // false are what nothing set looks like.
    if (o.type == Type::kText && !o.default_text.empty()) {
      line += fmt::format(" (default {})", QuoteText(o.default_text));
    } else if (o.type == Type::kBool && o.default_bool) {
      line += " (default true)";
    }
    usage += line + "\n";
  }
  usage += "Boolean options are set by their name alone, or take =true or =false.\n";
  return usage;
}

}  // namespace agentkit
