// The monitor judges resting orders only by a listing it has read after the account: the residual repay and the
// protective-order guard each list the book again once they have read the position anew. When that listing fails,
// nothing is repaid, cancelled or placed from the older one; an order whose quantities cannot be read is left alone.
#include "scenario_fixture.hpp"

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <vector>

using namespace pellomar;
using namespace pellomar::testing::routes;
using pellomar::testing::FakeOrder;
using pellomar::testing::FakeResponse;
using pellomar::testing::kServerError;
using pellomar::testing::RecordedRequest;
using pellomar::testing::ScenarioTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

const std::string kUnknownError = "{\"code\":-1000,\"msg\":\"An unknown error occurred.\"}";
const std::string kListingFailed = "⚠️ Ordini aperti non letti";
const std::string kResidueSeen = "⚠️ Debito residuo rilevato";
const std::string kResidueRepaid = "✅ Debito residuo saldato. Riparto flat.";

class MonitorListingTest : public ScenarioTest {
protected:
    // A take-profit sell of `qty` at 50600, placed from elsewhere.
    long long sell_limit(const std::string& qty) {
        return exchange.add_open_order(
            FakeOrder{.side = "SELL", .type = "LIMIT", .quantity = qty, .price = "50600.00000000", .stop_price = ""});
    }

    std::vector<std::string> cancels() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : exchange.requests_to(kOrder))
            if (r.method == "DELETE") out.push_back(r.param("orderId"));
        return out;
    }
};

// ---- Residual repay -----------------------------------------------------------------------------------------

// A sell of 0.02 stands beside a long that holds 0.01 and owes a residue. The listing that judges it, made once the
// account is read again, fails on two passes: the repay is put off (said once), the sell stays and nothing is
// repaid beside a book nobody saw. The third pass reads the book, cancels the sell and repays.
TEST_F(MonitorListingTest, AResidualRepayWhoseSecondListingFailsIsPutOffUntilTheBookIsRead) {
    watch_a_long_left_with_a_residue(0.01);
    sell_limit("0.02000000");
    exchange.script("GET", kOpenOrders, kServerError, 2,
                    [seen = 0](const RecordedRequest&) mutable { return ++seen % 2 == 0; });

    for (int pass = 0; pass < 2; ++pass) {
        monitor_pass();
        // Both listings of every pass: the repay is tried again, and gets as far as the second one.
        EXPECT_EQ(exchange.requests_to(kOpenOrders).size(), 2u * (pass + 1)) << ::testing::PrintToString(logs());
        EXPECT_THAT(repays(), IsEmpty()) << "pass " << pass;
        EXPECT_THAT(book(), ElementsAre("SELL LIMIT 0.02000000")) << "pass " << pass;
    }
    EXPECT_THAT(lines_starting(kListingFailed),
                ElementsAre("⚠️ Ordini aperti non letti, REPAY rimandato: HTTP 500 " + kOpenOrders + " -> " +
                            kUnknownError));
    EXPECT_THAT(lines_starting(kResidueSeen), IsEmpty());
    EXPECT_DOUBLE_EQ(owed("USDC"), 4.0);

    monitor_pass();
    EXPECT_THAT(lines_starting("⚠️ Ordine SELL LIMIT"), ElementsAre(EndsWith(": cancellato.")));
    EXPECT_THAT(book(), IsEmpty());
    EXPECT_THAT(repays(), ElementsAre("USDC 4.00000000")) << ::testing::PrintToString(logs());
    EXPECT_THAT(lines_starting(kResidueSeen),
                ElementsAre("⚠️ Debito residuo rilevato — prima≈100.00000000 ora≈4.00000000 | provo REPAY"));
    EXPECT_EQ(owed("USDC"), 0.0);
    EXPECT_THAT(lines_starting(kListingFailed), SizeIs(1));
}

// The take-profit of a long with a residue trades 0.005 of its 0.02 right after the repay's first listing. The
// account read after that holds 0.015, which the rest of the take-profit fits: judged by the listing made after
// that reading, it stays, and the repay waits for it.
TEST_F(MonitorListingTest, ATakeProfitTradingInPartBeforeTheRepayRereadsKeepsItsRest) {
    watch_a_long_left_with_a_residue(0.02);
    const long long take_profit = sell_limit("0.02000000");
    exchange.after_answering("GET", kOpenOrders, [this, take_profit] { exchange.fill_in_part(take_profit, 0.005); });
    monitor_pass();

    EXPECT_THAT(lines_starting("⚠️ Ordine SELL"), IsEmpty()) << ::testing::PrintToString(logs());
    EXPECT_THAT(cancels(), IsEmpty());
    const std::vector<FakeOrder> orders = exchange.open_orders();
    ASSERT_THAT(orders, SizeIs(1));
    EXPECT_EQ(orders.front().order_id, take_profit);
    EXPECT_EQ(orders.front().executed, "0.00500000");
    EXPECT_THAT(repays(), IsEmpty());
    EXPECT_DOUBLE_EQ(owed("USDC"), 4.0);
}

// ---- Protective-order guard ---------------------------------------------------------------------------------

// A long's stop-loss stands, its take-profit is missing. The check's second listing fails: the guard places nothing,
// not even the take-profit its first listing showed missing. The next check, 12 s later, places it.
TEST_F(MonitorListingTest, AGuardWhoseSecondListingFailsPlacesNothingUntilTheNextCheck) {
    exchange.set_asset("BTC", {.free = 0.02});
    exchange.set_asset("USDC", {.free = 3'000.0, .borrowed = 500.0});
    exchange.add_open_order(FakeOrder{.side = "SELL",
                                      .type = "STOP_LOSS_LIMIT",
                                      .quantity = "0.01998000",
                                      .price = "49600.00000000",
                                      .stop_price = "49600.00000000"});
    exchange.script("GET", kOpenOrders, kServerError, 1, nth(2));
    monitor_pass();

    ASSERT_EQ(exchange.requests_to(kOpenOrders).size(), 2u) << ::testing::PrintToString(logs());
    EXPECT_THAT(lines_starting(kListingFailed),
                ElementsAre("⚠️ Ordini aperti non letti, SL/TP non controllati: HTTP 500 " + kOpenOrders + " -> " +
                            kUnknownError));
    EXPECT_THAT(protective_posts(), IsEmpty());
    EXPECT_THAT(book(), ElementsAre("SELL STOP_LOSS_LIMIT 0.01998000"));

    monitor_pass();
    EXPECT_THAT(protective_posts(), ElementsAre("SELL TAKE_PROFIT_LIMIT")) << ::testing::PrintToString(logs());
    EXPECT_THAT(book(), ElementsAre("SELL STOP_LOSS_LIMIT 0.01998000", "SELL TAKE_PROFIT_LIMIT 0.01998000"));
}

// ---- Quantities that cannot be read -------------------------------------------------------------------------

struct Unreadable {
    std::string name;
    bool by_the_guard; // else by the residual repay
    std::string field; // of the order's listing row
    json value;        // what that field reads instead
    friend void PrintTo(const Unreadable& c, std::ostream* os) { *os << c.name; }
};

class UnreadableOrderTest : public MonitorListingTest, public ::testing::WithParamInterface<Unreadable> {
protected:
    // Every listing shows the book as it is, with `field` of order `id` replaced by `value`.
    void list_with(long long id, const std::string& field, const json& value) {
        json rows = json::array();
        for (const FakeOrder& order : exchange.open_orders()) {
            json row = {{"symbol", "BTCUSDC"},
                        {"orderId", order.order_id},
                        {"orderListId", order.order_list_id},
                        {"clientOrderId", "listed-" + std::to_string(order.order_id)},
                        {"side", order.side},
                        {"type", order.type},
                        {"status", "NEW"},
                        {"timeInForce", "GTC"},
                        {"origQty", order.quantity},
                        {"executedQty", order.executed},
                        {"price", order.price},
                        {"stopPrice", order.stop_price.empty() ? "0.00000000" : order.stop_price},
                        {"isWorking", true}};
            if (order.order_id == id) row[field] = value;
            rows.push_back(row);
        }
        exchange.script("GET", kOpenOrders, FakeResponse::json_body(rows));
    }
};

// A sell of 0.02 rests beside a long that holds 0.01, but its listing row cannot be read for what it has left to
// trade. Whether it outgrew the position is unknown: it is not cancelled, and nothing is repaid or placed beside
// it.
TEST_P(UnreadableOrderTest, AnOrderWhoseQuantitiesCannotBeReadStaysOnTheBook) {
    const Unreadable& c = GetParam();
    std::vector<std::string> standing = {"SELL LIMIT 0.02000000"};
    if (c.by_the_guard) {
        exchange.set_asset("BTC", {.free = 0.01});
        exchange.set_asset("USDC", {.free = 3'000.0, .borrowed = 500.0});
        exchange.add_open_order(FakeOrder{.side = "SELL",
                                          .type = "STOP_LOSS_LIMIT",
                                          .quantity = "0.00999000",
                                          .price = "49600.00000000",
                                          .stop_price = "49600.00000000"});
        standing.insert(standing.begin(), "SELL STOP_LOSS_LIMIT 0.00999000");
    } else {
        watch_a_long_left_with_a_residue(0.01);
    }
    list_with(sell_limit("0.02000000"), c.field, c.value);
    monitor_pass();

    ASSERT_EQ(exchange.requests_to(kOpenOrders).size(), 2u) << ::testing::PrintToString(logs());
    EXPECT_THAT(lines_starting("⚠️ Ordine"), IsEmpty()) << ::testing::PrintToString(logs());
    EXPECT_THAT(cancels(), IsEmpty());
    EXPECT_THAT(book(), ElementsAreArray(standing));
    EXPECT_THAT(protective_posts(), IsEmpty());
    EXPECT_THAT(repays(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Monitor, UnreadableOrderTest,
                         ::testing::Values(Unreadable{"GuardWithOrigQtyNotANumber", true, "origQty", "0.02 BTC"},
                                           Unreadable{"GuardWithExecutedQtyAList", true, "executedQty",
                                                      json::array({"0.00000000"})},
                                           Unreadable{"ResidualRepayWithOrigQtyNotANumber", false, "origQty", "n/a"}),
                         [](const ::testing::TestParamInfo<Unreadable>& info) { return info.param.name; });

} // namespace
