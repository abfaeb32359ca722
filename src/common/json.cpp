/*
 * Reduces a JSON value of whatever type to a yes or no by testing for zero or emptiness, without
 * converting text.
 */
#include "json.hpp"

namespace pellomar {

bool json_truthy(const json& value) {
    switch (value.type()) {
    case json::value_t::boolean:
        return value.get<bool>();
    case json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
        return value.get<double>() != 0.0;
    case json::value_t::string:
        // Only the length counts, so "0" and "false" are both true.
        return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
        // Elements are not examined: [] is false, [0] is true.
        return !value.empty();
    default:
        return false;
    }
}

} // namespace pellomar
