#include "mqtt/topic_filter.h"

namespace mqttlink {

namespace {
// Splits off the next level of `text` at '/'; `done` once the last level was taken.
std::string_view NextLevel(std::string_view& text, bool& done) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    std::string_view level = text;
    text = {};
    done = true;
    return level;
  }
  std::string_view level = text.substr(0, slash);
  text.remove_prefix(slash + 1);
  return level;
}
}  // namespace

bool TopicMatchesFilter(std::string_view filter, std::string_view topic) {
  if (filter.empty() || topic.empty()) return false;
  if (topic.front() == '$' && (filter.front() == '+' || filter.front() == '#')) return false;

  bool filter_done = false;
  bool topic_done = false;
  for (;;) {
    std::string_view f = NextLevel(filter, filter_done);
    if (f == "#") return filter_done;  // "#" is only valid as the last level
    if (topic_done) return false;      // the filter has levels the topic lacks
    std::string_view t = NextLevel(topic, topic_done);
    if (f != "+" && f != t) return false;
    if (filter_done) return topic_done;
    // The topic ended before the filter: "a/#" still matches "a".
    if (topic_done) return filter == "#";
  }
}

}  // namespace mqttlink
