/*
 * Tests how log lines are laid out and how loggers behave. A static formatter turns a time, a
 * level, a message and optional fields into one tab-separated line, with the fields as a JSON-like
 * object. Logger instances write such lines to an spdlog sink and drop entries below their
 * threshold. CapturedLog points a logger at an in-memory stream so tests can read the lines back.
 * The last tests cover concurrent writers and the process-wide logger that CreateLogger builds
 * from a Config, which must carry a token or the process exits.
 */
#include "agentkit/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>
#include <vector>

namespace agentkit {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Collects a Logger's output in memory so a test can inspect it line by line.
class CapturedLog {
 public:
  // The sink is built over out_ and the logger over the sink; this works only because members are
  // built in declaration order.
  explicit CapturedLog(LogLevel threshold)
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)),
        logger_(std::make_shared<Logger>(sink_, threshold)) {}
  Logger& logger() { return *logger_; }
  std::shared_ptr<Logger> shared() { return logger_; }
  // Splits everything written so far at newlines. Since getline drops the newline, each element is
  // one log entry without its terminator.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // Declared first so that it exists before sink_, which writes into it, is constructed.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<Logger> logger_;
};

TEST(LoggerTest, LineLayout) {
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 7;
  tm.tm_sec = 3;
  // A value of -1 lets mktime choose daylight saving itself, so the local fields set above are
  // what FormatLine is expected to print back.
  tm.tm_isdst = -1;
  // The extra 42 ms shows up as the ".042" millisecond part of the timestamp.
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
              std::chrono::milliseconds(42);
  EXPECT_EQ(Logger::FormatLine(when, LogLevel::kInfo, "Starting", {}),
            "05.03.2021 09:07:03.042\tinfo\tStarting");
  EXPECT_EQ(Logger::FormatLine(when, LogLevel::kWarn, "Retrying",
                               {{"backoff", std::chrono::seconds(60)},
                                {"wait", std::chrono::milliseconds(500)},
                                {"retry", uint64_t{3}},
                                {"thing-id", int64_t{-1}},
                                {"ok", true},
                                {"ratio", 0.1},
                                {"error", Error::New("bad \"quote\"\n\ttab\x01")}}),
            "05.03.2021 09:07:03.042\twarn\tRetrying\t{\"backoff\": 60, \"wait\": 0.5, "
            "\"retry\": 3, \"thing-id\": -1, \"ok\": true, \"ratio\": 0.1, "
            "\"error\": \"bad \\\"quote\\\"\\n\\ttab\\u0001\"}");
}

TEST(LoggerTest, ThresholdDropsLowerLevels) {
  CapturedLog info(LogLevel::kInfo);
  info.logger().Debug("hidden");
  info.logger().Info("shown");
  info.logger().Error("bad", {{"err", "x"}});
  auto lines = info.Lines();
  // Debug is below the info threshold, so only two of the three calls produce lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex("[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9:]{8}\\.[0-9]{3}\tinfo\tshown"));
  EXPECT_THAT(lines[1], HasSubstr("\terror\tbad\t{\"err\": \"x\"}"));

  // A logger whose threshold is debug does let debug entries through.
  CapturedLog debug(LogLevel::kDebug);
  debug.logger().Debug("seen");
  ASSERT_EQ(debug.Lines().size(), 1u);
  EXPECT_THAT(debug.Lines()[0], HasSubstr("\tdebug\tseen"));
}

TEST(LoggerTest, ConcurrentEntriesNeverInterleave) {
  CapturedLog log(LogLevel::kInfo);
  std::vector<std::thread> threads;
  // Four threads each write 200 entries. The test needs exactly 800 whole lines, each matching the
  // full pattern, so two entries mixed into one line would fail it.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.logger().Info("entry", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    EXPECT_THAT(line, MatchesRegex(".*\tinfo\tentry\t\\{\"thread\": [0-9], \"i\": [0-9]+\\}"));
  }
}

TEST(LoggerTest, CreateLoggerWritesStartingThenDebugMode) {
  // CreateLogger writes to stdout, so stdout is captured. Flush makes sure buffered entries have
  // arrived before the text is read.
  testing::internal::CaptureStdout();
  Config cfg;
  cfg.Token = "secret-token";
  cfg.Gateway = "127.0.0.1:9090";
  cfg.Debug = true;
  CreateLogger(cfg);
  Log().Flush();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("\tinfo\tStarting\t{\"address\": \"127.0.0.1:9090\"}\n"));
  EXPECT_THAT(out, HasSubstr("\tdebug\tDebug mode\n"));
  // The "Starting" entry must come before "Debug mode".
  EXPECT_LT(out.find("Starting"), out.find("Debug mode"));
  // The token from the config must not appear anywhere in the output.
  EXPECT_EQ(out.find("secret-token"), std::string::npos);

  testing::internal::CaptureStdout();
  // With Debug off, the startup entry is still written but the "Debug mode" entry is not.
  cfg.Debug = false;
  CreateLogger(cfg);
  Log().Flush();
  out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("\tStarting\t"));
  EXPECT_EQ(out.find("Debug mode"), std::string::npos);
}

TEST(LoggerDeathTest, CreateLoggerWithoutTokenStops) {
  Config cfg;
  cfg.Gateway = "127.0.0.1:9090";
  // With no token set, CreateLogger ends the process with exit code 1, and stderr must contain the
  // given message.
  EXPECT_EXIT(CreateLogger(cfg), testing::ExitedWithCode(1), "no agent configuration applied");
}

}  // namespace
}  // namespace agentkit
