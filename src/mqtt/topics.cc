/*
 * Checks a root topic against a pattern of visible characters and builds the wildcard subscription
 * and will-connection topics beneath it.
 */
#include "mqtt/topics.h"

#include <fmt/format.h>

namespace mqttlink {

namespace {
const RE2& CompileTopicName() {
  // Allocated once and never freed, so the returned reference stays valid for the whole run.
  static const RE2* re = new RE2("^[[:graph:]]{1,}$");
  return *re;
}
}  // namespace

const RE2& RExpTopicName = CompileTopicName();
const agentkit::Error ErrInvalidRootTopic = agentkit::Error::New("invalid root-topic");

agentkit::Error ValidateRootTopic(std::string_view topic) {
  if (!RE2::FullMatch(re2::StringPiece(topic.data(), topic.size()), RExpTopicName)) {
    return ErrInvalidRootTopic;
  }
  return {};
}

std::string RootTopic::SingleLevelWildCard() const { return fmt::format("{}/+", topic_); }

std::string RootTopic::MultiLevelWildCard() const { return fmt::format("{}/#", topic_); }

std::string RootTopic::WillConnectionTopic() const {
  // For root "R": "R/+" joined with "connection" gives "R/+/connection".
  return fmt::format("{}/{}", SingleLevelWildCard(), "connection");
}

}  // namespace mqttlink
