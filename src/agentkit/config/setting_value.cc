/*
 * Implements SettingValue's conversions and its shared text rules. Each member visits the stored
 * variant with an Overloaded set of lambdas, one per alternative. In ToText and ToBool a generic
 * lambda catches lists and tables and turns them into errors naming the key and TypeName's name
 * for the stored type. ParseBoolText and FormatDecimal hold the text rules that the conversions
 * use.
 */
#include "agentkit/config/setting_value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "agentkit/config/quote_text.h"

namespace agentkit {

namespace {
// Merges several lambdas into one visitor whose call operators overload each other.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduction guide, so Overloaded{...} deduces the lambda types from the braces.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

// Exact, case-sensitive matches only. "tRue" or " true" with a blank gives nothing.
std::optional<bool> ParseBoolText(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::string FormatDecimal(double d) {
  if (std::isnan(d)) return "NaN";
  // Positive infinity carries an explicit "+" sign.
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Fixed notation of the shortest round-trip digits: at most 309 integer
  // digits or about 330 characters for the smallest subnormal.
  char buf[512];
  // Fixed format without a precision gives the shortest digits that round-trip: 1e21 prints as
  // "1000000000000000000000" and 0.1 as "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  // Reached only if to_chars reports an error; the text is then fmt's default form for a double.
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

std::string_view SettingValue::TypeName() const {
  return std::visit(Overloaded{
                        [](const std::string&) { return std::string_view("text"); },
                        [](bool) { return std::string_view("bool"); },
                        [](int64_t) { return std::string_view("integer"); },
                        [](uint64_t) { return std::string_view("integer"); },
                        [](double) { return std::string_view("float"); },
                        [](const List&) { return std::string_view("list"); },
                        [](const Table&) { return std::string_view("table"); },
                    },
                    value_);
}

Result<std::string> SettingValue::ToText(std::string_view key) const {
  return std::visit(Overloaded{
                        [](const std::string& s) -> Result<std::string> { return s; },
                        [](bool b) -> Result<std::string> { return std::string(b ? "1" : "0"); },
                        [](int64_t i) -> Result<std::string> { return std::to_string(i); },
                        [](uint64_t u) -> Result<std::string> { return std::to_string(u); },
                        [](double d) -> Result<std::string> { return FormatDecimal(d); },
                        [&](const auto&) -> Result<std::string> {
                          return Errorf("'{}' expected type 'text', got unconvertible type '{}'",
                                        key, TypeName());
                        },
                    },
                    value_);
}

Result<bool> SettingValue::ToBool(std::string_view key) const {
  return std::visit(Overloaded{
                        [&](const std::string& s) -> Result<bool> {
                          // The empty text is false here, although ParseBoolText itself rejects
                          // it.
                          if (s.empty()) return false;
                          if (auto b = ParseBoolText(s)) return *b;
                          // The text is quoted so that control or non-UTF-8 bytes print
                          // unambiguously on one line.
                          return Errorf("cannot parse '{}' as bool: {} is not a boolean", key,
                                        QuoteText(s));
                        },
                        [](bool b) -> Result<bool> { return b; },
                        [](int64_t i) -> Result<bool> { return i != 0; },
                        [](uint64_t u) -> Result<bool> { return u != 0; },
                        [](double d) -> Result<bool> { return d != 0; },
                        [&](const auto&) -> Result<bool> {
                          return Errorf("'{}' expected type 'bool', got unconvertible type '{}'",
                                        key, TypeName());
                        },
                    },
                    value_);
}

}  // namespace agentkit
