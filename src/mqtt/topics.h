#pragma once

// Topic layout under the root topic, and the root-topic check used at start-up.
//
// The namespace is `mqttlink` rather than `mqtt`, which belongs to the Paho
// client library wrapped by this directory.

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "agentkit/errors.h"

namespace mqttlink {

// "^[[:graph:]]{1,}$": one or more visible ASCII characters.
extern const RE2& RExpTopicName;
extern const agentkit::Error ErrInvalidRootTopic;  // "invalid root-topic"

// No error when `topic` is made only of visible ASCII characters (at least one).
agentkit::Error ValidateRootTopic(std::string_view topic);

class RootTopic {
 public:
  RootTopic() = default;
  explicit RootTopic(std::string topic) : topic_(std::move(topic)) {}

  const std::string& String() const { return topic_; }
  std::string SingleLevelWildCard() const;  // R/+
  std::string MultiLevelWildCard() const;   // R/#
  std::string WillConnectionTopic() const;  // R/+/connection

 private:
  std::string topic_;
};

}  // namespace mqttlink
