#include "trader_engine.hpp"

namespace pellomar {

void TraderEngine::_execute_trade(const std::string&, const std::string&) {}

} // namespace pellomar
