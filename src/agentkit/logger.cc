/*
 * Formats structured log entries into single text lines and writes them through a shared spdlog
 * standard-output sink. A variant visitor renders field values as JSON, and JsonEscape escapes the
 * text. The process-wide logger is an atomic raw pointer into a never-freed list of kept loggers.
 * SetLogger appends to that list before publishing, and Log() installs an info-level console
 * logger on first use when none was set.
 */
#include "agentkit/logger.h"

#include "agentkit/fatal.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace agentkit {

namespace {

// The trailing return covers values outside the four enumerators, such as a cast integer.
const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  return "info";
}

spdlog::level::level_enum ToSpdlog(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return spdlog::level::debug;
    case LogLevel::kInfo:
      return spdlog::level::info;
    case LogLevel::kWarn:
      return spdlog::level::warn;
    case LogLevel::kError:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// NaN and infinities are not JSON numbers, so they are written as quoted strings. Other values use
// fmt's shortest form that reads back to the same double, so 0.1 prints as 0.1.
void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    out += fmt::format("{}", v);
  }
}

void AppendValue(std::string& out, const Field::Storage& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const {
      out += '"';
      out += JsonEscape(s);
      out += '"';
    }
    void operator()(int64_t v) const { out += fmt::format("{}", v); }
    void operator()(uint64_t v) const { out += fmt::format("{}", v); }
    void operator()(double v) const { AppendNumber(out, v); }
    void operator()(bool v) const { out += v ? "true" : "false"; }
    // Field has already converted durations to double seconds, so 1500 ms prints as 1.5.
    void operator()(Field::Seconds d) const { AppendNumber(out, d.count()); }
    // An empty RawJson becomes null so the object stays well-formed; other text is inserted as
    // given.
    void operator()(const RawJson& j) const { out += j.json.empty() ? "null" : j.json; }
  };
  std::visit(Visitor{out}, value);
}

// Loggers are never freed: Log() hands out references that may outlive a
// replacement made by SetLogger.
std::mutex g_keep_mu;
// Heap-allocated and never deleted, so kept loggers also survive static destruction.
std::vector<std::shared_ptr<Logger>>& Kept() {
  static auto* kept = new std::vector<std::shared_ptr<Logger>>();
  return *kept;
}
// Points into Kept(); Log() reads it without taking the lock.
std::atomic<Logger*> g_logger{nullptr};

std::shared_ptr<spdlog::sinks::sink> StdoutSink() {
  // One sink for the process, so every logger writing to standard output
  // shares its lock.
  static auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  return sink;
}

}  // namespace

std::string JsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

Logger::Logger(std::shared_ptr<spdlog::sinks::sink> sink, LogLevel threshold)
    : sink_(std::move(sink)), threshold_(threshold) {
  // We format the whole line ourselves; the sink only writes it.
  sink_->set_pattern("%v");
}

std::string Logger::FormatLine(std::chrono::system_clock::time_point when, LogLevel level,
                               std::string_view msg, std::initializer_list<Field> fields) {
  const auto since_epoch = when.time_since_epoch();
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // For time points before the epoch this remainder is negative; adding 1000 below keeps the three
  // digits in the range 0 to 999, so -250 becomes 750.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string line = fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}.{:03}\t{}\t", tm.tm_mday,
                                 tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                                 tm.tm_sec, millis < 0 ? millis + 1000 : millis, LevelName(level));
  line.append(msg);
  // Entries without fields end right after the message, with no trailing tab.
  if (fields.size() > 0) {
    line += "\t{";
    bool first = true;
    for (const Field& f : fields) {
      if (!first) line += ", ";
      first = false;
      line += '"';
      line += JsonEscape(f.key());
      line += "\": ";
      AppendValue(line, f.value());
    }
    line += '}';
  }
  return line;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<Field> fields) {
  // The level check comes first, so suppressed entries are never formatted.
  if (!Enabled(level)) return;
  const std::string line = FormatLine(std::chrono::system_clock::now(), level, msg, fields);
  // The logger name and source location are left empty; the sink's %v pattern writes only the
  // prepared line.
  spdlog::details::log_msg entry(spdlog::source_loc{}, "", ToSpdlog(level), line);
  sink_->log(entry);
}

void Logger::Flush() { sink_->flush(); }

std::shared_ptr<Logger> NewConsoleLogger(LogLevel threshold) {
  return std::make_shared<Logger>(StdoutSink(), threshold);
}

// The logger is kept before its pointer is published, so a reference handed out by Log() stays
// valid after any later replacement.
void SetLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard<std::mutex> lock(g_keep_mu);
  Kept().push_back(logger);
  g_logger.store(logger.get(), std::memory_order_release);
}

// Double-checked: the common path is one atomic load. The second load under the lock stops two
// first callers from each installing a fallback.
Logger& Log() {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger != nullptr) return *logger;
  std::lock_guard<std::mutex> lock(g_keep_mu);
  logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) {
    auto fallback = NewConsoleLogger(LogLevel::kInfo);
    Kept().push_back(fallback);
    logger = fallback.get();
    g_logger.store(logger, std::memory_order_release);
  }
  return *logger;
}

void CreateLogger(const Config& config) {
  if (config.Token.empty() || config.Gateway.empty()) {
    // Fatal does not return, so a logger is only created for a configuration that has both a token
    // and a gateway.
    Fatal("no agent configuration applied");
  }
  SetLogger(NewConsoleLogger(config.Debug ? LogLevel::kDebug : LogLevel::kInfo));
  // The token stays out of the log.
  Log().Info("Starting", {{"address", config.Gateway}});
  Log().Debug("Debug mode");
}

}  // namespace agentkit
