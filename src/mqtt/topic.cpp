/*
 * Builds a channel's MQTT topic by joining an optional prefix and the channel's path, then refuses
 * any result that is empty, too long, contains a NUL or a wildcard, or is not UTF-8.
 */
#include "mqtt/topic.hpp"

#include <mosquitto.h>

namespace fenlo {

// Example: prefix "site//" and channel "/weather/rain" give "site/weather/rain", while channel "/"
// leaves an empty path and is refused.
Result<std::string> mqtt_topic(std::string_view channel, std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string_view path = channel;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string topic;
  if (!prefix.empty()) {
    topic.append(prefix);
    topic.push_back('/');
  }
  topic.append(path);
  // Checked by length: a topic with an embedded NUL is refused, not cut short.
  if (path.empty() || topic.size() > 65535 || topic.find('\0') != std::string::npos ||
      mosquitto_pub_topic_check2(topic.data(), topic.size()) != MOSQ_ERR_SUCCESS ||
      mosquitto_validate_utf8(topic.data(), int(topic.size())) != MOSQ_ERR_SUCCESS) {
    return Error{ErrorKind::Value, "channel \"" + std::string(channel) + "\" has no valid MQTT topic (\"" + topic +
                                       "\"): a topic is non-empty UTF-8 without \"+\" or \"#\""};
  }
  return topic;
}

}  // namespace fenlo
