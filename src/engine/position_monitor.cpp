#include "trader_engine.hpp"

namespace pellomar {

void TraderEngine::_tick_position_monitor() {}

} // namespace pellomar
