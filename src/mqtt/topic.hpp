// MQTT topics of a model's channels.
//
// A channel's topic is the channel without its leading slash, under an optional prefix:
// "/weather/rain" is "weather/rain", or "site/weather/rain" with the prefix "site" (a
// trailing slash of the prefix is ignored). Sources subscribe to their topics and targets
// are published on theirs, so the topic must be a valid MQTT topic name.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace fenlo {

// The topic of `channel` under `prefix` (empty: none). Value error, naming the channel,
// when that is no valid MQTT topic name (empty, a wildcard "+" or "#", not UTF-8, longer
// than 65,535 bytes).
Result<std::string> mqtt_topic(std::string_view channel, std::string_view prefix);

}  // namespace fenlo
