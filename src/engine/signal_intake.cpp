#include "trader_engine.hpp"

namespace pellomar {

void TraderEngine::_tick_signals() {}

} // namespace pellomar
