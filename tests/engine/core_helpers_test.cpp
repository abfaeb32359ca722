#include "common/number_text.hpp"
#include "engine/helpers.hpp"
#include "engine/trader_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace pellomar;

TEST(ParseSymbolParts, SplitsByFirstKnownQuoteElseLastFourCharacters) {
    struct Case {
        std::string symbol, base, quote;
    };
    const std::vector<Case> cases = {
        {"BTCUSDC", "BTC", "USDC"},
        {"ETHBTC", "ETH", "BTC"},
        {"BTCFDUSD", "BTC", "FDUSD"},
        {"USDCUSDT", "USDC", "USDT"}, // USDT is tried before USDC
        {"BTCEUR", "BTC", "EUR"},
        {"LINKETH", "LINK", "ETH"},
        {"BTCTUSD", "BTC", "TUSD"},
        {"BNBTRY", "BN", "BTRY"},
        {"", "", ""},
        {"USDT", "", "USDT"},
        {"AB", "", "AB"},
        {"ethbtc", "et", "hbtc"},   // compared as given: no case folding
        {"BTCÉURO", "BTC", "ÉURO"}, // characters, not bytes
    };
    for (const auto& c : cases) {
        const auto [base, quote] = _parse_symbol_parts(c.symbol);
        EXPECT_EQ(base, c.base) << c.symbol;
        EXPECT_EQ(quote, c.quote) << c.symbol;
    }
}

TEST(FloorToStep, TruncatesTheDoubleQuotientWithoutTolerance) {
    struct Case {
        double value, step, expected;
    };
    const std::vector<Case> cases = {
        {5.0, 0.0, 5.0},
        {5.0, -1.0, 5.0},
        {2.5, 0.5, 2.5},
        {0.3, 0.1, 0.2},         // 0.3 / 0.1 is just below 3 in double precision
        {-1.25, 0.1, -12 * 0.1}, // toward zero, not down
        {0.5 * 0.999, 0.001, 499 * 0.001},
        {0.0455, 0.00001, 4549 * 0.00001}, // 4549.999... in double precision
    };
    for (const auto& c : cases)
        EXPECT_EQ(_floor_to_step(c.value, c.step), c.expected) << c.value << " / " << c.step;
}

TEST(FloorToStep, NonFiniteQuotientIsAnError) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(_floor_to_step(nan, 0.1), std::exception);
    EXPECT_THROW(_floor_to_step(inf, 0.1), std::exception);
    EXPECT_THROW(_floor_to_step(1.0, nan), std::exception);
    EXPECT_THROW(_floor_to_step(1e308, 1e-10), std::exception);
}

TEST(QuantizeToStep, RoundsInDecimalInTheGivenDirection) {
    struct Case {
        double value, step;
        double down, up;
    };
    const std::vector<Case> cases = {
        {101.237, 0.01, 101.23, 101.24},
        {-101.237, 0.01, -101.23, -101.24},
        {101.2, 0.01, 101.2, 101.2}, // on the tick although 101.2 / 0.01 is not whole in binary
        {0.3, 0.1, 0.3, 0.3},
        {1.13, 0.01, 1.13, 1.13}, // double quotient 112.99999999999999
        {0.07, 0.01, 0.07, 0.07}, // double quotient 7.000000000000001
        {65982.535, 0.01, 65982.53, 65982.54},
        {99.2, 0.01, 99.2, 99.2},
        {0.00012345, 0.00001, 0.00012, 0.00013}, // steps written with an exponent
        {1234.5, 5.0, 1230.0, 1235.0},
        {17.0, 0.5, 17.0, 17.0},
        {0.0, 0.01, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_quantize_to_step(c.value, c.step, ROUND_DOWN), c.down) << c.value << " / " << c.step;
        EXPECT_EQ(_quantize_to_step(c.value, c.step, ROUND_UP), c.up) << c.value << " / " << c.step;
    }
}

TEST(QuantizeToStep, GivesTheValueBackWhenNoStepOrNoDecimal) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(_quantize_to_step(5, 0, ROUND_UP), 5.0);
    EXPECT_EQ(_quantize_to_step(5.123, -0.01, ROUND_DOWN), 5.123);
    EXPECT_EQ(_quantize_to_step(inf, 0.01, ROUND_DOWN), inf);
    EXPECT_TRUE(std::isnan(_quantize_to_step(std::nan(""), 0.01, ROUND_UP)));
    EXPECT_EQ(_quantize_to_step(3.7, inf, ROUND_UP), 3.7);
    // A whole number of ticks wider than the working precision cannot be formed.
    EXPECT_EQ(_quantize_to_step(1e30, 0.01, ROUND_DOWN), 1e30);
}

TEST(Pct, TurnsPercentSettingsIntoFractions) {
    struct Case {
        json value;
        double expected;
    };
    const std::vector<Case> cases = {
        {0.8, 0.008},
        {0.5, 0.005},
        {0.4999, 0.4999},
        {0.49, 0.49},
        {1, 0.01},
        {1.0, 0.01},
        {2, 0.02},
        {-2, -0.02},
        {-0.3, -0.3},
        {-0.5, -0.005},
        {0, 0.0},
        {"1.5%", 0.015},
        {"0.8 %", 0.008},
        {"0.3%", 0.3},
        {"5%%", 0.05},
        {" 2 ", 0.02},
        {"abc", 0.0},
        {"", 0.0},
        {"%5", 0.0},
        {nullptr, 0.0},
        {"  1.5% ", 0.015},
        {json::object(), 0.0},
        {json::array({1}), 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(_pct(c.value), c.expected) << c.value.dump();
    EXPECT_DOUBLE_EQ(_pct(0.8), 0.008);
}

// Only the commission taken in the asked asset counts, summed over the fills; what cannot be read is none.
TEST(CommissionIn, SumsTheFillsPaidInTheAsset) {
    const auto fill = [](json commission, json asset) {
        return json{{"price", "50000"}, {"qty", "0.01"}, {"commission", commission}, {"commissionAsset", asset}};
    };
    struct Case {
        std::string name;
        json answer;
        double btc;
    };
    const std::vector<Case> cases = {
        {"two fills in base", {{"fills", {fill("0.00001", "BTC"), fill("0.00002", "BTC")}}}, 0.00003},
        {"fills in quote and BNB", {{"fills", {fill("0.5", "USDC"), fill("0.001", "BNB")}}}, 0.0},
        {"mixed", {{"fills", {fill("0.5", "USDC"), fill(0.00001, "btc")}}}, 0.00001},
        {"no fills", {{"executedQty", "0.01"}}, 0.0},
        {"fills not a list", {{"fills", "0.00001 BTC"}}, 0.0},
        {"unreadable entries", {{"fills", {5, fill("lots", "BTC"), fill("-1", "BTC"), fill("0.00001", 7)}}}, 0.0},
        {"answer not an object", json::array(), 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(commission_in(c.answer, "BTC"), c.btc) << c.name;
}

// A long sells no more than it received and holds, floored to the step; a short buys back what clears its
// loan after the fee, rounded up to the step and one step more.
TEST(ProtectiveQuantity, LongCappedByFeeAndHoldingShortClearsItsLoan) {
    struct Case {
        std::string name;
        bool is_long;
        double qty, commission;
        std::optional<double> free_base;
        double step, expected;
    };
    const std::vector<Case> cases = {
        {"long less its fee", true, 0.02895, 0.00002895, 0.03, 0.00001, 0.02892},
        {"long capped by the holding", true, 0.02895, 0.0, 0.02885, 0.00001, 0.02885},
        {"long with the holding unknown", true, 0.02895, 0.00002895, std::nullopt, 0.00001, 0.02892},
        {"long without a step", true, 1.0, 0.001, 2.0, 0.0, 0.999},
        {"short grossed up", false, 0.5, 0.1, 0.2, 0.001, 0.502},
        {"short up to the step", false, 0.12345, 0.0, std::nullopt, 0.001, 0.125},
        // 0.03621 / 0.00001 falls a hair below 3621 in double precision; the quantity must not lose that step.
        {"short whose debt sits on the step", false, 0.03621, 0.0, std::nullopt, 0.00001, 0.03626},
        {"short without a step", false, 0.999, 0.0, std::nullopt, 0.0, 1.0},
        {"no debt", false, 0.0, 0.0, std::nullopt, 0.001, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(protective_quantity(c.is_long, c.qty, c.commission, c.free_base, c.step), c.expected, 1e-12)
            << c.name;
}

// LOT_SIZE, else MARKET_LOT_SIZE; NOTIONAL, else MIN_NOTIONAL; a missing filter or field is no rule, a field
// that is no number an error.
TEST(SymbolRules, QuantityAndPriceRulesFromTheFilters) {
    const json filters = {{"PRICE_FILTER", {{"tickSize", "0.01000000"}}},
                          {"LOT_SIZE", {{"stepSize", "0.00001000"}, {"minQty", "0.00010000"}}},
                          {"MARKET_LOT_SIZE", {{"stepSize", "0.00100000"}, {"minQty", "0"}}},
                          {"NOTIONAL", {{"minNotional", "5.00000000"}, {"applyMinToMarket", true}}}};
    EXPECT_DOUBLE_EQ(quantity_rule(filters).step, 0.00001);
    EXPECT_DOUBLE_EQ(quantity_rule(filters).min_qty, 0.0001);
    EXPECT_DOUBLE_EQ(quantity_rule(filters).min_notional, 5.0);
    EXPECT_DOUBLE_EQ(quantity_rule({{"MIN_NOTIONAL", {{"minNotional", "10"}}}}).min_notional, 10.0);
    EXPECT_DOUBLE_EQ(quantity_rule(json::object()).min_notional, 0.0);
    EXPECT_DOUBLE_EQ(price_tick(filters), 0.01);

    const json market_only = {{"LOT_SIZE", json::object()}, {"MARKET_LOT_SIZE", {{"stepSize", "0.001"}}}};
    EXPECT_DOUBLE_EQ(quantity_rule(market_only).step, 0.001);
    EXPECT_DOUBLE_EQ(quantity_rule(market_only).min_qty, 0.0);
    EXPECT_DOUBLE_EQ(price_tick(market_only), 0.0);
    EXPECT_DOUBLE_EQ(quantity_rule(json::object()).step, 0.0);
    EXPECT_DOUBLE_EQ(quantity_rule({{"LOT_SIZE", {{"stepSize", ""}}}}).step, 0.0);
    EXPECT_THROW(quantity_rule({{"LOT_SIZE", {{"stepSize", json::array({"0.001"})}}}}), std::exception);
    EXPECT_THROW(price_tick(json::array()), std::exception);
}

// The smallest order the exchange takes, and why a smaller one would be refused.
TEST(OrderSize, SmallestAcceptedOrderAndTheReasonForRefusal) {
    const QuantityRule btcusdc{0.00001, 0.00001, 5.0};
    EXPECT_DOUBLE_EQ(min_order_quantity(btcusdc, 50'000.0), 0.0001);
    EXPECT_DOUBLE_EQ(min_order_quantity(btcusdc, 49'999.0), 0.00011); // up to the step, never under 5
    EXPECT_DOUBLE_EQ(min_order_quantity({0.001, 0.01, 0.0}, 50'000.0), 0.01);
    EXPECT_EQ(min_order_quantity({}, 50'000.0), 0.0);

    const struct {
        double qty, price;
        std::optional<std::string> refusal;
    } cases[] = {
        {0.0001, 50'000.0, std::nullopt},
        {0.0, 50'000.0, "qty 0.00000000"},
        {0.000005, 50'000.0, "qty 0.00000500 < minQty 0.00001000"},
        {0.00009, 50'000.0, "valore 4.50000000 < minNotional 5.00000000"},
        {0.0001, 49'999.99, "valore 4.99999900 < minNotional 5.00000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(size_refusal(c.qty, c.price, btcusdc), c.refusal) << c.qty << " at " << c.price;
}

// Sizes compare on the 8 decimals the exchange carries, however large: a coin priced at a fraction of a cent is
// traded in hundreds of billions of units.
TEST(MoreOnTheWire, ComparesEightDecimalsAtAnySize) {
    const struct {
        double a, b;
        bool more;
    } cases[] = {
        {0.03004 - 0.01, 0.02004, false}, // equal once written with 8 decimals
        {0.020000006, 0.02, true},
        {0.020000004, 0.02, false},
        {0.02, 0.020000006, false},
        {1e11 + 1.0, 1e11, true}, // beyond what 1e-8 units hold in a 64-bit integer
        {1e11, 1e11 + 1.0, false},
        {1e11, 1e11, false},
        {5e12 + 0.5, 5e12, true},
        {2e12, 3e11, true},
        {3e11, 2e12, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(more_on_the_wire(c.a, c.b), c.more) << fixed(c.a, 8) << " vs " << fixed(c.b, 8);
}

// Against the position, on the tick: a long's below and above rounded down, a short's the other way rounded up.
TEST(ProtectivePrices, SitOnTheTickAgainstThePosition) {
    const ProtectivePrices long_prices = protective_prices(true, 10.0, 0.008, 0.012, 0.05);
    EXPECT_DOUBLE_EQ(long_prices.sl, 9.9);
    EXPECT_DOUBLE_EQ(long_prices.tp, 10.1);
    const ProtectivePrices short_prices = protective_prices(false, 10.0, 0.008, 0.012, 0.05);
    EXPECT_DOUBLE_EQ(short_prices.sl, 10.1);
    EXPECT_DOUBLE_EQ(short_prices.tp, 9.9);
    const ProtectivePrices only_sl = protective_prices(true, 100.0, 0.008, 0.0, 0.01);
    EXPECT_DOUBLE_EQ(only_sl.sl, 99.2);
    EXPECT_EQ(only_sl.tp, 0.0);
}

TEST(NextFiveMinuteBoundary, IsAtOrAfterTheGivenTime) {
    using namespace std::chrono;
    const UtcTime day = sys_days{year{2024} / May / 1};
    struct Case {
        UtcTime now, expected;
    };
    const std::vector<Case> cases = {
        {day + 12h + 5min - 1us, day + 12h + 5min},
        {day + 12h + 5min, day + 12h + 5min},
        {day + 12h + 5min + 1us, day + 12h + 10min},
        {day + 12h + 57min + 30s, day + 13h},
        {day + 23h + 58min, day + 24h},
        {day + 12h + 4min + 49s + 900ms, day + 12h + 5min},
        {day, day},
        {day + 1s, day + 5min},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TraderEngine::_compute_next_5m_boundary(c.now), c.expected);
}
