#pragma once

// Configuration-file syntaxes.
//
// Every syntax becomes the same flat settings: nested tables (JSON objects,
// TOML tables, YAML mappings, INI sections) become dotted keys, so
// `{"broker": {"port": 1883}}`, `[broker] port = 1883` and
// `broker.port=1883` all give "broker.port". Values keep the type their
// syntax gives them (JSON, TOML, YAML and HCL know numbers and booleans;
// INI, properties and dotenv only texts). Nulls leave a key unset. Keys are
// returned as written; the settings loader folds their case.
//
// Library exceptions stop here and become errors carrying the parser's own
// message, which names the line where it has one.

#include <array>
#include <string_view>

#include "agentkit/config/setting_value.h"
#include "agentkit/result.h"

namespace agentkit {

// File extensions that name a syntax, in the order a search tries them.
inline constexpr std::array<std::string_view, 11> kConfigFileExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

// Parses `text` in the syntax named by `extension` (one of the above).
Result<FlatSettings> ParseConfigText(std::string_view extension, std::string_view text);

Result<FlatSettings> ParseJson(std::string_view text);
Result<FlatSettings> ParseToml(std::string_view text);
Result<FlatSettings> ParseYaml(std::string_view text);
// INI: keys before the first section keep their name, keys of a section
// become "section.key". "name = value" and "name: value"; comments start
// with ";" or "#", and " ;" ends a value. One pair of matching quotes
// around a value is removed. Sets the INI library's process-wide reader
// options, so two threads must not parse INI text at the same time (start-up
// reads one file on the main thread).
Result<FlatSettings> ParseIni(std::string_view text);

}  // namespace agentkit
