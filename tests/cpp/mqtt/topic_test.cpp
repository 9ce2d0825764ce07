/*
 * Checks mqtt_topic, which turns a channel name and a prefix into a topic or refuses with a Value
 * error.
 */
#include "mqtt/topic.hpp"

#include <gtest/gtest.h>

namespace fenlo {
namespace {

TEST(MqttTopic, IsTheChannelWithoutItsSlashUnderThePrefix) {
  struct Case {
    const char* channel;
    const char* prefix;
    const char* topic;
  };
  // The channel's leading slash is dropped and the prefix joined with one slash, whether or not it
  // ends in one; an empty prefix leaves the channel alone.
  const Case cases[] = {
      {"/weather/rain", "", "weather/rain"},
      {"/weather/rain", "site", "site/weather/rain"},
      {"/weather/rain", "site/", "site/weather/rain"},
      {"/weather/rain", "a/b", "a/b/weather/rain"},
      {"weather/rain", "", "weather/rain"},
      {"/wetter/näss", "", "wetter/näss"},
  };
  for (const Case& c : cases) {
    Result<std::string> topic = mqtt_topic(c.channel, c.prefix);
    ASSERT_TRUE(topic.ok()) << c.channel << ": " << topic.error().message;
    EXPECT_EQ(topic.value(), c.topic);
  }
}

TEST(MqttTopic, RefusesWhatIsNoTopicName) {
  // Refused: an empty channel, the wildcards + and # in channel or prefix, a stray high byte, an
  // embedded NUL, and a topic over MQTT's 65535-byte limit.
  const std::pair<std::string, std::string> cases[] = {
      {"/", ""},  {"", "site"}, {"/a/+/b", ""}, {"/a/#", ""}, {"/a", "site/#"}, {"/a", "+"},
      {"/a\xff", ""}, {std::string("/a\0b", 4), ""}, {"/" + std::string(70000, 'x'), ""},
  };
  for (const auto& [channel, prefix] : cases) {
    Result<std::string> topic = mqtt_topic(channel, prefix);
    ASSERT_FALSE(topic.ok()) << channel << " under " << prefix;
    EXPECT_EQ(topic.error().kind, ErrorKind::Value);
    EXPECT_NE(topic.error().message.find("has no valid MQTT topic"), std::string::npos);
  }
}

}  // namespace
}  // namespace fenlo
