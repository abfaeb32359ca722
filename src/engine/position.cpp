#include "trader_engine.hpp"

namespace pellomar {

DebtPosition TraderEngine::_position_by_debt(BinanceMarginClient&, const std::string&, bool, const std::string&,
                                             const std::string&) {
    return {"flat"};
}
void TraderEngine::_log_portfolio_snapshot(BinanceMarginClient&, const std::string&, bool, const std::string&,
                                           const std::string&, double, const std::string&) {}

} // namespace pellomar
