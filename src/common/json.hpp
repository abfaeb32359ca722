#pragma once

#include <nlohmann/json.hpp>

namespace pellomar {

// Every JSON value of the system keeps its members in the order they arrived: signal payloads are read
// in their own key order and the settings file lists its keys in a fixed order.
using json = nlohmann::ordered_json;

// Whether a value counts as set: null, false, zero, and empty texts, lists and objects do not.
bool json_truthy(const json& value);

} // namespace pellomar
