/*
 * Bridges the MQTT component's line-based diagnostic outputs to a structured logger. EnableLogger
 * builds one writer per output over a shared logger and installs them through
 * SetDiagnosticOutputs.
 */
#include "mqtt/diagnostic_log.h"

namespace mqttlink {

size_t LogLineWriter::Write(std::string_view line) {
  std::string_view msg = line;
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  logger_->Log(level_, msg, {});
  // The full input length is reported as written, trailing line feed included.
  return line.size();
}

void EnableLogger(std::shared_ptr<agentkit::Logger> logger) {
  if (!logger) logger = agentkit::NewConsoleLogger(agentkit::LogLevel::kDebug);
  DiagnosticOutputs outputs;
  outputs.debug = std::make_shared<LogLineWriter>(logger, agentkit::LogLevel::kDebug);
  outputs.warn = std::make_shared<LogLineWriter>(logger, agentkit::LogLevel::kWarn);
  outputs.error = std::make_shared<LogLineWriter>(logger, agentkit::LogLevel::kError);
  // Critical lines share the error level.
  outputs.critical = std::make_shared<LogLineWriter>(logger, agentkit::LogLevel::kError);
  SetDiagnosticOutputs(std::move(outputs));
}

}  // namespace mqttlink
