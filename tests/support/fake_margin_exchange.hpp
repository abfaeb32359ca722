#pragma once

#include "common/clock.hpp"
#include "common/json.hpp"
#include "support/fake_http_server.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pellomar::testing {

// Balances of one asset in the fake margin account.
struct FakeAsset {
    double free = 0.0;
    double locked = 0.0;
    double borrowed = 0.0;
    double interest = 0.0;
};

// An order resting on the fake's book. Amounts are the wire texts the order was placed with.
struct FakeOrder {
    long long order_id = 0;
    long long order_list_id = -1; // both legs of an OCO share one list id
    std::string side;             // "BUY" or "SELL"
    std::string type;             // LIMIT, LIMIT_MAKER, STOP_LOSS, STOP_LOSS_LIMIT, TAKE_PROFIT_LIMIT
    std::string quantity;
    std::string price;
    std::string stop_price;
    std::string side_effect = "NO_SIDE_EFFECT"; // sideEffectType it was placed with; AUTO_REPAY repays on a fill
    bool triggered = false;                     // a stop whose trigger the market reached: now a plain limit
    std::string executed = "0.00000000";        // what has filled already (executedQty); only add_open_order sets it
};

// The two margin accounts of the fake, each with its own balances and its own book.
enum class FakeAccount { isolated, cross };

// A resting order that filled when the market reached it.
struct FakeFill {
    FakeOrder order;
    std::string price;      // what it filled at
    std::string commission; // the fee, in commission_asset
    std::string commission_asset;
};

// A small scripted margin account for one pair, served over loopback HTTP the way the exchange's REST
// interface answers (see FakeHttpServer for the recording of requests).
//
// Model:
// - Two accounts, each with its own balances and its own book: the isolated account of the pair
//   (/sapi/v1/margin/isolated/account, one row for the pair; orders with isIsolated=TRUE) and the cross
//   account (/sapi/v1/margin/account, one row per known asset; orders without it). Setters and readers
//   take the account, the isolated one by default.
// - A server clock: the test clock's milliseconds (truncated) plus a settable offset; GET /api/v3/time.
// - A last price (GET /api/v3/ticker/price) at which every MARKET order fills completely.
//   BUY spends quote and receives base, SELL the reverse; `quantity` or `quoteOrderQty` (the latter
//   floored to the step). Side effect MARGIN_BUY or AUTO_BORROW_REPAY borrows the shortfall (at most
//   what is left to borrow of that asset, see below, else -2010); AUTO_REPAY or AUTO_BORROW_REPAY then
//   repays the debt of the asset received from what the order received (interest first), never from what
//   the account held.
// - Borrowing limits: each account has its own limit L_a per asset (set_max_borrowable; 0 by default),
//   what it may borrow of that asset while it owes nothing. Loans share one capacity across the assets in
//   value: with D_a the debt of asset a (borrowed + interest), the share used is u = sum of D_a / L_a over
//   the assets whose limit is positive (a debt in an asset without a limit uses none), and what is left to
//   borrow of asset a is L_a x max(0, 1 - u), rounded to 8 decimals. GET /sapi/v1/margin/maxBorrowable
//   answers that remaining amount as "amount" and L_a as "borrowLimit", for the isolated account when
//   isolatedSymbol names the pair (another symbol: -1121), else for the cross account. Repaying gives the
//   capacity back.
// - Fees: the commission rate of set_commission_rate (0 by default) is taken from what an order
//   receives: base for a BUY, quote for a SELL, rounded to 8 decimals, and reported in the answer's
//   `fills` (commission, commissionAsset) as the exchange does. With set_commission_asset the fee is
//   paid in that third asset instead while the account holds enough of it, and the order receives the
//   whole amount.
// - Interest: set_interest_rate charges that share of every borrowed amount into `interest` at each
//   whole hour of the test clock.
// - LIMIT, STOP_LOSS, STOP_LOSS_LIMIT and TAKE_PROFIT_LIMIT orders and OCO lists rest on the book until
//   move_market reaches them (set_price moves the price without looking at the book). A stop triggers
//   when the price reaches its stopPrice (a stop-loss SELL at or below, a take-profit SELL at or above,
//   the reverse for a BUY); a STOP_LOSS then fills at that price, a *_LIMIT becomes a limit at its
//   price. A limit fills whole at its own price once the price is at or beyond it (a SELL at or above, a
//   BUY at or below); a fill pays the commission and repays like a market order with the order's side
//   effect, and cancels the other leg of its OCO. Each resting order locks what it would spend (a SELL its quantity of
//   base, a BUY its quantity times its limit price, or its stop price when it has none, in quote; an OCO once, at the
//   higher of its two prices for a BUY): the amount moves from free to locked and back when the order is cancelled. A
//   resting order never borrows: one that needs more than the free balance is refused with -2010
//   "Account has insufficient balance for requested action.". Orders added with add_open_order lock
//   nothing. An OCO lists as LIMIT_MAKER plus STOP_LOSS_LIMIT; cancelling one leg cancels both. A stop
//   that the last price has already passed is refused (-2010 "Order would trigger immediately."), and so
//   is an OCO whose prices are not limit > last > stop for a SELL (the reverse for a BUY): -2010 "The
//   relationship of the prices for the orders is not correct.".
// - Filters from set_filters and set_min_notional (exchangeInfo answer and enforcement): every quantity
//   must be a positive multiple of the step and at least minQty (-1013 "Filter failure: LOT_SIZE"),
//   every price a positive multiple of the tick (-1013 "Filter failure: PRICE_FILTER"), checked exactly
//   on the decimal texts; every order's value at least minNotional (-1013 "Filter failure: NOTIONAL"):
//   a MARKET order at the last price, a resting order at its limit price (each leg of an OCO).
// - Signed calls (/sapi/...) need the X-MBX-APIKEY of set_credentials (-2015), a valid HMAC-SHA256
//   `signature` over the query before it (-1022) and a `timestamp` inside `recvWindow` of the server
//   clock (-1021; recvWindow defaults to 5000 and may not exceed 60000).
// - DELETE /sapi/v1/margin/openOrders cancels the pair's orders (answering [] when there are none);
//   DELETE /sapi/v1/margin/order cancels one by orderId (-2011 "Unknown order sent." otherwise).
// - POST /sapi/v1/margin/borrow-repay with type BORROW (at most what is left to borrow, else -3006) or REPAY
//   (at most the debt, else -3015; from the free balance, else -3041).
// Errors answer HTTP 400 (401 for a bad key) with {"code":..,"msg":..}. Unknown paths answer 404.
//
// Faults: script() answers chosen requests with a fixed answer instead of the model (a 5xx, a body that
// is not JSON, fields of the wrong type), leaving the model untouched; answer_after_applying() does the same after
// the model carried the request out (an order placed whose answer was lost). after_answering() changes the model
// right after a chosen answer (the market reaches a resting order between two reads of a client). A route set directly
// through http().on(...) replaces the fake's own answer for that route; http().clear_routes() would also remove the
// fake's own handler, so use clear_scripts() instead.
class FakeMarginExchange {
public:
    using Match = std::function<bool(const RecordedRequest&)>;

    // Pair, base and quote default to BTCUSDC, BTC and USDC; the clock is the test's manual clock.
    explicit FakeMarginExchange(std::shared_ptr<Clock> clock, std::string symbol = "BTCUSDC", std::string base = "BTC",
                                std::string quote = "USDC");

    std::string base_url() const { return _http.base_url(); }
    FakeHttpServer& http() { return _http; }
    // "METHOD path" of every request in arrival order, and the requests themselves.
    std::vector<std::string> request_lines() const { return _http.request_lines(); }
    std::vector<RecordedRequest> requests() const { return _http.requests(); }
    std::vector<RecordedRequest> requests_to(const std::string& path) const { return _http.requests_to(path); }
    void clear_requests() { _http.clear_requests(); }

    // The key and secret signed calls must carry; "test-key" and "test-secret" by default.
    void set_credentials(std::string api_key, std::string api_secret);
    // Server time = test clock in milliseconds + offset (0 by default).
    void set_time_offset_ms(std::int64_t offset_ms);
    std::int64_t server_time_ms() const;

    // Last price; 100.0 by default. The book is not looked at.
    void set_price(double price);
    // The market trades at `price`: the new last price, and every resting order it reaches fills.
    void move_market(double price);
    // Resting orders that filled, in the order they filled.
    std::vector<FakeFill> fills() const;
    // Decimal texts as the exchange writes them; "0.00001000", "0.01000000", "0.00001000" by default.
    // An empty step or tick disables that check.
    void set_filters(std::string step_size, std::string tick_size, std::string min_qty);
    // Smallest order value in quote (the NOTIONAL filter); 0 (no minimum) by default.
    void set_min_notional(double min_notional);
    // Replaces the exchangeInfo answer only; enforcement keeps following set_filters.
    void set_exchange_info(json answer);
    // Share of what an order receives that the exchange keeps as commission (0.001 is 0.1 %).
    void set_commission_rate(double rate);
    // The commission is paid in `asset` (worth `price_in_quote` each) while the account holds enough.
    void set_commission_asset(const std::string& asset, double price_in_quote);
    // Share of every borrowed amount charged as interest at each whole hour of the clock.
    void set_interest_rate(double hourly_rate);
    // Borrowing limit of an asset while the account owes nothing (0 by default): of both accounts, or of
    // `account` only. What is left of it after the account's loans is what maxBorrowable answers and what
    // automatic and explicit borrowing may take.
    void set_max_borrowable(const std::string& asset, double amount);
    void set_max_borrowable(const std::string& asset, double amount, FakeAccount account);

    void set_asset(const std::string& asset, FakeAsset balances, FakeAccount account = FakeAccount::isolated);
    FakeAsset asset(const std::string& asset, FakeAccount account = FakeAccount::isolated) const;
    std::vector<FakeOrder> open_orders(FakeAccount account = FakeAccount::isolated) const;
    // Places a resting order directly (as if from another device, funds already held apart: it locks
    // nothing); returns its id.
    long long add_open_order(FakeOrder order, FakeAccount account = FakeAccount::isolated);

    // The next `times` requests (every one when times < 0) to method+path that `when` accepts (all when
    // empty) get `answer` instead of the model's. Earlier scripts are tried first.
    void script(const std::string& method, const std::string& path, FakeResponse answer, int times = -1,
                Match when = {});
    // Runs `then` (a move of the market, say) right after the model has answered the next `times` requests
    // (every one when times < 0) to method+path that `when` accepts, before the answer leaves: the answer
    // shows the state before it, the caller's next request the state after. So an order can fill between
    // two reads of a client. clear_scripts() removes these too.
    void after_answering(const std::string& method, const std::string& path, std::function<void()> then, int times = 1,
                         Match when = {});
    // The next `times` requests to method+path that `when` accepts are carried out by the model as usual, but
    // answered with `answer` (a 5xx, say): an order placed whose answer was lost.
    void answer_after_applying(const std::string& method, const std::string& path, FakeResponse answer, int times = 1,
                               Match when = {});
    // The market trades `qty` of resting order `order_id` at its price (the last price for a stop without one), as
    // when it reaches the order with too little volume to fill it whole: the fill settles like any other, the order
    // rests with the rest (its executedQty grows) and the other leg of its OCO expires. The rest must stay positive.
    void fill_in_part(long long order_id, double qty, FakeAccount account = FakeAccount::isolated);
    void clear_scripts();

    // An exchange-style error answer.
    static FakeResponse error(int code, const std::string& msg, int status = 400);

private:
    // Which requests a script or an after_answering action is for, and how many more (< 0: every one).
    struct Rule {
        std::string method;
        std::string path;
        int remaining;
        Match when;
        // True when `request` is one of them; counts it.
        bool take(const RecordedRequest& request);
    };
    struct Script {
        Rule rule;
        FakeResponse answer;
        bool applied = false; // the model acts on the request before the answer replaces its own
    };
    struct After {
        Rule rule;
        std::function<void()> then;
    };

    // Balances, borrowing limits and resting orders of one account.
    struct Book {
        std::map<std::string, FakeAsset> assets;
        std::map<std::string, double> limits; // asset -> borrowing limit while the account owes nothing
        std::vector<FakeOrder> orders;
    };
    // What a fill moved: the commission and the asset it was paid in.
    struct Settled {
        double commission = 0.0;
        std::string commission_asset;
    };
    using Params = std::map<std::string, std::string>;

    FakeResponse handle(const RecordedRequest& request);
    // What the model answers, scripts aside.
    FakeResponse model_answer(const RecordedRequest& request);
    // Runs the after_answering actions that `request` is due for.
    void run_after(const RecordedRequest& request);
    FakeResponse handle_signed(const RecordedRequest& request, const Params& params);
    FakeResponse place_order(Book& book, const Params& params);
    FakeResponse place_oco(Book& book, const Params& params);
    FakeResponse market_order(Book& book, const Params& params, const std::string& side);
    FakeResponse borrow_repay(Book& book, const Params& params);
    // What `book` may still borrow of `asset`: its limit less the share of all its limits its debts use.
    static double borrowable(const Book& book, const std::string& asset);
    Book& book_of(FakeAccount account);
    const Book& book_of(FakeAccount account) const;
    // The account a signed request works on: isolated when it says isIsolated=TRUE.
    Book& book_of(const Params& params);
    // Pays for and receives one trade of `qty` at `price` from free balances: the commission out of what
    // is received (or in the fee asset), then, when `repays`, the debt of the received asset out of it.
    Settled settle(Book& book, bool buy, double qty, double price, bool repays);
    // Fills every resting order of `book` that the last price reaches.
    void fill_reached(Book& book);
    // Charges the interest of every whole hour since the last charge.
    void accrue_interest();
    std::optional<FakeResponse> notional_failure(double quantity, double price) const;
    json asset_row(const Book& book, const std::string& asset) const;
    // Moves `amount` of `asset` from free to locked for `order_id`; false (nothing moved) when the free
    // balance is short.
    bool lock_funds(Book& book, long long order_id, const std::string& asset, double amount);
    // Removes the orders `cancelled` accepts, releasing what they locked; returns them in book order.
    std::vector<FakeOrder> cancel_where(Book& book, const std::function<bool(const FakeOrder&)>& cancelled);
    json order_json(const FakeOrder& order) const;
    std::int64_t server_time_locked() const;

    std::shared_ptr<Clock> _clock;
    const std::string _symbol;
    const std::string _base;
    const std::string _quote;

    mutable std::mutex _mutex;
    std::string _api_key = "test-key";
    std::string _api_secret = "test-secret";
    std::int64_t _offset_ms = 0;
    double _price = 100.0;
    std::string _step = "0.00001000";
    std::string _tick = "0.01000000";
    std::string _min_qty = "0.00001000";
    double _min_notional = 0.0;
    json _exchange_info; // null: built from the filters
    Book _isolated;
    Book _cross;
    std::map<long long, std::pair<std::string, double>> _locks; // order id -> asset and amount it locked
    std::vector<FakeFill> _fills;
    double _commission_rate = 0.0;
    std::string _fee_asset; // empty: the fee comes out of what an order receives
    double _fee_asset_price = 0.0;
    double _interest_rate = 0.0;
    long long _interest_hour = 0; // last whole hour of the clock whose interest was charged
    std::mutex _script_mutex;     // apart from _mutex, so that a Match may read the model
    std::vector<Script> _scripts;
    std::vector<After> _afters;
    long long _next_order_id = 1001;
    long long _next_list_id = 1;
    long long _next_tran_id = 90001;

    // Last, so that it is destroyed first: its server threads stop before the model they read goes away.
    FakeHttpServer _http;
};

} // namespace pellomar::testing
