#pragma once

// Routes the MQTT client component's diagnostic output to a console logger of
// its own (broker debug mode).

#include <memory>
#include <string_view>

#include "agentkit/logger.h"
#include "mqtt/client.h"

namespace mqttlink {

// Turns each line written to it into one entry of `logger` at a fixed level:
// one trailing line feed is dropped, the rest (tag included) is the message,
// without fields.
class LogLineWriter : public LineWriter {
 public:
  LogLineWriter(std::shared_ptr<agentkit::Logger> logger, agentkit::LogLevel level)
      : logger_(std::move(logger)), level_(level) {}
  size_t Write(std::string_view line) override;

 private:
  std::shared_ptr<agentkit::Logger> logger_;
  agentkit::LogLevel level_;
};

// Points the component's debug output at `logger` with level debug, its
// warning output with level warn, and its error and critical outputs with
// level error. Without a logger, a new console logger on standard output
// with threshold debug is used: the lines then read
//   dd.mm.yyyy hh:mm:ss.mmm<TAB>level<TAB>message
void EnableLogger(std::shared_ptr<agentkit::Logger> logger = nullptr);

}  // namespace mqttlink
