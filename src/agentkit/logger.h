#pragma once

// The process-wide structured logger.
//
// One line per entry on standard output, tab separated:
//   dd.mm.yyyy hh:mm:ss.mmm<TAB>level<TAB>message[<TAB>{"key": value, ...}]
// Fields keep the order they are given in. Lines are formatted by us and
// written through an spdlog sink, which serialises writers and flushes each
// line, so a pipe (journald, a container) sees entries at once.

#include <spdlog/sinks/sink.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "agentkit/config/agent_config.h"
#include "agentkit/errors.h"

namespace agentkit {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// A value already rendered as JSON (objects, lists, anything else).
struct RawJson {
  std::string json;
};

// One named field of a log entry.
class Field {
 public:
  using Seconds = std::chrono::duration<double>;
  using Storage = std::variant<std::string, int64_t, uint64_t, double, bool, Seconds, RawJson>;

  Field(std::string key, std::string_view v) : key_(std::move(key)), value_(std::string(v)) {}
  Field(std::string key, const std::string& v) : key_(std::move(key)), value_(v) {}
  Field(std::string key, const char* v) : key_(std::move(key)), value_(std::string(v ? v : "")) {}
  Field(std::string key, bool v) : key_(std::move(key)), value_(v) {}
  Field(std::string key, double v) : key_(std::move(key)), value_(v) {}
  Field(std::string key, float v) : key_(std::move(key)), value_(static_cast<double>(v)) {}
  Field(std::string key, const Error& err) : key_(std::move(key)), value_(err.Message()) {}
  Field(std::string key, RawJson v) : key_(std::move(key)), value_(std::move(v)) {}
  template <typename Rep, typename Period>
  Field(std::string key, std::chrono::duration<Rep, Period> d)
      : key_(std::move(key)), value_(std::chrono::duration_cast<Seconds>(d)) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Field(std::string key, T v) : key_(std::move(key)) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(v);
    } else {
      value_ = static_cast<uint64_t>(v);
    }
  }

  const std::string& key() const { return key_; }
  const Storage& value() const { return value_; }

 private:
  std::string key_;
  Storage value_;
};

class Logger {
 public:
  Logger(std::shared_ptr<spdlog::sinks::sink> sink, LogLevel threshold);

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) {
    Log(LogLevel::kDebug, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) {
    Log(LogLevel::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) {
    Log(LogLevel::kWarn, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) {
    Log(LogLevel::kError, msg, fields);
  }

  void Log(LogLevel level, std::string_view msg, std::initializer_list<Field> fields);
  bool Enabled(LogLevel level) const { return level >= threshold_; }
  LogLevel threshold() const { return threshold_; }
  void Flush();

  // The whole line for an entry, without writing it (exposed for tests).
  static std::string FormatLine(std::chrono::system_clock::time_point when, LogLevel level,
                                std::string_view msg, std::initializer_list<Field> fields);

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
  LogLevel threshold_;
};

// The process-wide logger. Before CreateLogger runs it logs at info level on
// standard output, so components used on their own (tools, tests) still log.
Logger& Log();

// Creates the process-wide logger from the agent configuration and writes the
// start-up entries. Stops the process when the configuration lacks its token
// or gateway address.
void CreateLogger(const Config& config);

// Replaces the process-wide logger (tests and tools: capture output, change
// the threshold).
void SetLogger(std::shared_ptr<Logger> logger);

// A logger writing to standard output at the given threshold.
std::shared_ptr<Logger> NewConsoleLogger(LogLevel threshold);

// Escapes a text as the contents of a JSON string (without the quotes).
std::string JsonEscape(std::string_view text);

}  // namespace agentkit
