#include "helpers.hpp"

namespace pellomar {

std::pair<std::string, std::string> _parse_symbol_parts(const std::string& symbol) {
    return {symbol, ""};
}
double _floor_to_step(double value, double) {
    return value;
}
double _quantize_to_step(double value, double, Rounding) {
    return value;
}
double _pct(const json&) {
    return 0.0;
}

} // namespace pellomar
