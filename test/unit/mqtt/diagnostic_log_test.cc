// The broker debug mode: the MQTT client's diagnostic lines become entries of
// a console logger of their own.

#include "mqtt/diagnostic_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

#include "agentkit/context.h"
#include "fakes/mosquitto_broker.h"
#include "mqtt/dialer.h"
#include "mqtt/paho_client.h"

namespace mqttlink {
namespace {

using namespace std::chrono_literals;

// A logger at debug level whose entries go into an in-memory string through a thread-safe ostream
// sink. Tests can then read back the exact formatted lines.
class CapturedLogger {
 public:
  CapturedLogger()
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)),
        logger_(std::make_shared<agentkit::Logger>(sink_, agentkit::LogLevel::kDebug)) {}
  std::shared_ptr<agentkit::Logger> logger() { return logger_; }
  // The sink is flushed first, so entries still buffered are included before the text is split at
  // line feeds.
  std::vector<std::string> Lines() {
    sink_->flush();
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_.str();
  }

 private:
  std::mutex mu_;
  // `out_` is declared before `sink_`, so the stream exists before the sink's constructor is given
  // a reference to it.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<agentkit::Logger> logger_;
};

// Turns the diagnostic outputs off again whatever the test did.
class DiagnosticLogTest : public ::testing::Test {
 protected:
  void TearDown() override { SetDiagnosticOutputs({}); }
};

// Write returns the full input length, counting any dropped line feed. "[paho] sending CONNECT\n"
// is 22 visible characters plus one, so 23. "[paho] two\n\n" keeps its second line feed in the
// entry.
TEST_F(DiagnosticLogTest, OneLineBecomesOneEntryWithoutItsLineFeed) {
  CapturedLogger captured;
  LogLineWriter debug(captured.logger(), agentkit::LogLevel::kDebug);
  LogLineWriter warn(captured.logger(), agentkit::LogLevel::kWarn);
  LogLineWriter error(captured.logger(), agentkit::LogLevel::kError);
  EXPECT_EQ(debug.Write("[paho] sending CONNECT\n"), 23u);
  EXPECT_EQ(warn.Write("[paho] socket error"), 19u);
  EXPECT_EQ(error.Write("[paho] two\n\n"), 12u);  // only one line feed is dropped

  // An entry is laid out as a dd.mm.yyyy hh:mm:ss.mmm stamp, a tab, the level name, a tab, then
  // the text.
  const std::string stamp = R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{3})";
  const std::string text = captured.Text();
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex("^" + stamp + "\tdebug\t\\[paho\\] sending CONNECT\n" + stamp +
                 "\twarn\t\\[paho\\] socket error\n" + stamp + "\terror\t\\[paho\\] two\n\n$")))
      << text;
}

TEST_F(DiagnosticLogTest, ClientTraceReachesTheLoggerWithItsTag) {
  fakes::MosquittoBroker broker;
  ASSERT_FALSE(broker.Start()) << broker.Log();
  CapturedLogger captured;
  // EnableLogger sends the client library's diagnostic lines into this logger. A real broker is
  // started so the client produces such lines.
  EnableLogger(captured.logger());

  Dialer dialer = NewMQTTDialer(broker.URL(), RootTopic("/tsl4v2"));
  DialResult link = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(link.error) << link.error.Message();
  link.client->Close();
  // Outputs are switched off before reading, so no line can arrive while the lines are being
  // checked.
  SetDiagnosticOutputs({});

  const std::vector<std::string> lines = captured.Lines();
  ASSERT_FALSE(lines.empty());
  const std::regex layout(
      R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{3}\t(debug|warn|error)\t\[paho\] .*)");
  for (const std::string& line : lines) {
    // Every captured line, from any level, must carry the stamp layout and the "[paho] " tag.
    EXPECT_TRUE(std::regex_match(line, layout)) << "[" << line << "]";
  }
}

TEST_F(DiagnosticLogTest, LoggingWritesToStandardOutput) {
  fakes::MosquittoBroker broker;
  ASSERT_FALSE(broker.Start()) << broker.Log();
  ::testing::internal::CaptureStdout();
  Dialer dialer = NewMQTTDialer(broker.URL(), RootTopic("/tsl4v2"));
  // Logging(true) on the dialer sends the diagnostic entries to standard output instead of a
  // supplied logger.
  dialer.Logging(true);
  DialResult link = dialer.DialContext(agentkit::Context::Background());
  link.client->Close();
  SetDiagnosticOutputs({});
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The dial error is asserted only after GetCapturedStdout. An early ASSERT return therefore
  // cannot leave stdout captured.
  ASSERT_FALSE(link.error) << link.error.Message();
  EXPECT_THAT(out, ::testing::HasSubstr("\tdebug\t[paho] "));
}

}  // namespace
}  // namespace mqttlink
