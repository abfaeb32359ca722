#include "common/ignore_failure.hpp"
#include "common/number_text.hpp"
#include "trader_engine.hpp"

#include <cmath>
#include <stdexcept>

namespace pellomar {

namespace {

constexpr double kMonitorPeriodS = 3.0;
constexpr double kGuardPeriodS = 12.0;
// A close with automatic repay can leave a sliver of debt (often interest) behind; a drop below this share of
// the previous debt is taken for such a leftover rather than a position.
constexpr double kResidualShare = 0.2;
// The reason key of a position too small to protect.
const std::string kTooSmall = "too small";

std::string upper_text_of(const json& order, const char* key) {
    const auto it = order.find(key);
    if (it == order.end()) return "";
    return to_upper_ascii(it->is_string() ? it->get<std::string>() : it->dump());
}

double number_or_zero(double v) {
    return std::isnan(v) ? 0.0 : v;
}

} // namespace

void TraderEngine::_say_guard_failure(const std::string& position, const std::string& key, const std::string& line) {
    if (_guard_failure_said && _guard_failure_said->first == position && _guard_failure_said->second == key) return;
    _guard_failure_said = std::make_pair(position, key);
    _log(line);
}

ProtectiveFit TraderEngine::_protective_fit(const std::string& position, double qty, const ProtectivePrices& prices,
                                            const QuantityRule& rule) {
    // The exchange would refuse these for their size: sending them only repeats the refusal.
    const std::optional<std::string> sl_refusal = prices.sl > 0 ? size_refusal(qty, prices.sl, rule) : std::nullopt;
    const std::optional<std::string> tp_refusal = prices.tp > 0 ? size_refusal(qty, prices.tp, rule) : std::nullopt;
    if (sl_refusal || tp_refusal) {
        const std::string which = sl_refusal && tp_refusal ? "SL/TP" : (sl_refusal ? "SL" : "TP");
        _say_guard_failure(position, kTooSmall,
                           "⚠️ Posizione troppo piccola da proteggere, " + which +
                               " non inviato: " + (sl_refusal ? *sl_refusal : *tp_refusal));
    }
    return {prices.sl > 0 && !sl_refusal, prices.tp > 0 && !tp_refusal};
}

void TraderEngine::_cancel_open_orders_said(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated) {
    // An order left on the book can still fill later against a position that is gone.
    try {
        for (const std::string& why : cli.cancel_open_orders(symbol, is_isolated))
            _log("⚠️ Ordini aperti non cancellati: " + why);
    } catch (const std::exception& e) {
        _log(std::string("⚠️ Ordini aperti non cancellati: ") + e.what());
    }
}

void TraderEngine::_tick_position_monitor() {
    // Gate and schedule.
    if (!_arming().first) return;
    if (!_site_connected()) return;
    const double now_ts = _clock->now();
    if (now_ts < _pos_monitor_next) return;
    // Measured from the start of the pass, whatever the pass then does.
    _pos_monitor_next = now_ts + kMonitorPeriodS;

    // Settings and readings.
    const RuntimeSettings settings = _get_settings();
    if (settings.api_key.empty() || settings.api_secret.empty()) return;
    const std::string symbol = to_upper_ascii(settings.symbol.empty() ? std::string("BTCUSDC") : settings.symbol);
    // Named members rather than a structured binding: the repay lambdas below capture them.
    const auto pair = _parse_symbol_parts(symbol);
    const std::string& base = pair.first;
    const std::string& quote = pair.second;
    const bool is_isolated = settings.margin_mode == "isolated";
    const bool auto_repay = settings.auto_repay;
    const double sl_pct = _pct(settings.sl_pct);
    const double tp_pct = _pct(settings.tp_pct);

    BinanceMarginClient cli = _new_client(settings.api_key, settings.api_secret);
    cli.sync_time(); // logs its own failure and keeps the offset it has
    double price = 0.0;
    try {
        price = cli.ticker_price(symbol);
    } catch (const std::exception&) {
        price = 0.0;
    }
    DebtPosition reading;
    try {
        reading = _position_by_debt(cli, symbol, is_isolated, base, quote);
    } catch (const std::exception&) {
        return; // nothing published: the window keeps the previous pass's values
    }
    const std::string& pos = reading.pos;
    const double debt_total = reading.borrowed_base + reading.borrowed_quote;

    // Changes seen against the previous pass.
    const std::optional<std::string> last_symbol = _pos_last.symbol;
    const std::string last_pos = _pos_last.pos;
    const bool last_open = last_pos == "long" || last_pos == "short";
    const bool now_open = pos == "long" || pos == "short";

    if (last_symbol == symbol) {
        if (last_open && pos == "flat") {
            {
                std::lock_guard lock(_state_lock);
                _ui_state.last_action = "CLOSE (BG)";
            }
            _log("✅ POS CHIUSA (DEBT=0) — era " + to_upper_ascii(last_pos) + " (SL/TP o manuale)");
            _log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, "AfterCloseBG");
            // The other protective order of the closed position would otherwise stay on the book.
            _cancel_open_orders_said(cli, symbol, is_isolated);
            _last_entry = LastEntry{};
        } else if (last_pos == "flat" && now_open && debt_total > 0.0) {
            _log("📌 POS APERTA da DEBT (background) — " + to_upper_ascii(pos) + " | debt: " + base + " " +
                 fixed(reading.borrowed_base, 6) + " " + quote + " " + fixed(reading.borrowed_quote, 2));
        }
    }

    // Residual debt: what is left of the debt the same position had on the previous pass. Only the same pair
    // in the same direction compares, and only the asset that direction borrows (quote for a long, base for
    // a short): a flip or a pair change brings a new loan, not a residue.
    const bool same_position = last_symbol == symbol && last_pos == pos && now_open;
    const double debt_now = pos == "long" ? reading.borrowed_quote : reading.borrowed_base;
    const double debt_before = number_or_zero(pos == "long" ? _pos_last.borrowed_quote : _pos_last.borrowed_base);
    // The residual block ends quietly on a failure: its last line says how far it got.
    try {
        if (same_position && debt_now > 0.0 && debt_before > 0.0 && debt_now < debt_before * kResidualShare) {
            json open_orders = json::array();
            try {
                open_orders = cli.open_orders(symbol, is_isolated);
            } catch (const std::exception&) {
                open_orders = json::array();
            }
            if (!json_truthy(open_orders)) {
                _log("⚠️ Debito residuo rilevato — prima≈" + fixed(number_or_zero(_pos_last.debt_total), 8) +
                     " ora≈" + fixed(debt_total, 8) + " | provo REPAY");
                if (auto_repay) {
                    // Each asset is repaid on its own; the re-read below says what is left.
                    if (reading.borrowed_base > 0.0)
                        ignore_failure(
                            [&] { cli.borrow_repay(base, reading.borrowed_base, "REPAY", is_isolated, symbol); });
                    if (reading.borrowed_quote > 0.0)
                        ignore_failure(
                            [&] { cli.borrow_repay(quote, reading.borrowed_quote, "REPAY", is_isolated, symbol); });
                    _clock->sleep(0.3);
                    const DebtPosition again = _position_by_debt(cli, symbol, is_isolated, base, quote);
                    const double debt2 = again.borrowed_base + again.borrowed_quote;
                    if (debt2 <= 0.0)
                        _log("✅ Debito residuo saldato. Riparto flat.");
                    else
                        _log("⚠️ Debito residuo ancora presente: " + fixed(debt2, 8));
                }
            }
        }
    } catch (const std::exception&) {
        // See above: the debt is looked at again on the next pass.
    }

    // Protective-order guard. A failure other than a refused order (listing, filters) ends this check
    // quietly; the next check comes 12 s later.
    try {
        if (now_open && (sl_pct > 0.0 || tp_pct > 0.0) && now_ts >= _guard_next) {
            _guard_next = now_ts + kGuardPeriodS;
            json open_orders = json::array();
            try {
                open_orders = cli.open_orders(symbol, is_isolated);
            } catch (const std::exception&) {
                open_orders = json::array();
            }
            const bool is_long = pos == "long";
            const std::string want_side = is_long ? "SELL" : "BUY";
            bool have_sl = false;
            bool have_tp = false;
            if (open_orders.is_array()) {
                for (const json& order : open_orders) {
                    if (!order.is_object()) continue;
                    if (upper_text_of(order, "side") != want_side) continue;
                    const std::string typ = upper_text_of(order, "type");
                    if (typ.starts_with("STOP_LOSS")) have_sl = true;
                    // LIMIT_MAKER is the limit leg of an OCO.
                    if (typ == "LIMIT" || typ == "LIMIT_MAKER" || typ.starts_with("TAKE_PROFIT")) have_tp = true;
                }
            }
            {
                std::lock_guard lock(_state_lock);
                _ui_state.have_sl = have_sl;
                _ui_state.have_tp = have_tp;
            }

            // The engine's own open speaks for this position only when it is of this pair and direction;
            // otherwise (another pair, a flip whose open failed or went unanswered) the account does.
            const bool entry_fits = _last_entry.symbol == symbol && _last_entry.side == (is_long ? "buy" : "sell");
            const LastEntry fitting = entry_fits ? _last_entry : LastEntry{};
            double entry = fitting.entry;
            if (!(entry > 0.0)) entry = fitting.entry != 0.0 ? fitting.entry : price;
            const std::string position = symbol + " " + pos;

            const bool need_sl = sl_pct > 0.0 && !have_sl;
            const bool need_tp = tp_pct > 0.0 && !have_tp;
            // The filters are only worth a request when an order is to be placed.
            if (entry > 0.0 && (need_sl || need_tp)) {
                const SymbolFilters& filters = cli.exchange_filters(symbol);
                const QuantityRule rule = quantity_rule(filters);
                const double tick = price_tick(filters);
                // Never more than closes the position as it reads now.
                double qty = 0.0;
                if (is_long) {
                    // The opening fill less its fee, else a little less than the holding (fees); at most the
                    // holding either way.
                    double bought = number_or_zero(fitting.qty);
                    double base_commission = fitting.base_commission;
                    if (bought <= 0.0) {
                        bought = reading.free_base * 0.999;
                        base_commission = 0.0;
                    }
                    qty = protective_quantity(true, bought, base_commission, reading.free_base, rule.step);
                } else {
                    // What clears the loan owed now, however large the opening sale was.
                    qty = protective_quantity(false, reading.borrowed_base, 0.0, std::nullopt, rule.step);
                }
                const ProtectivePrices prices =
                    protective_prices(is_long, entry, need_sl ? sl_pct : 0.0, need_tp ? tp_pct : 0.0, tick);
                const ProtectiveFit fit = _protective_fit(position, qty, prices, rule);

                // An accepted order makes the next refusal news; a size already said stays said.
                const auto accepted = [this] {
                    if (_guard_failure_said && _guard_failure_said->second != kTooSmall) _guard_failure_said.reset();
                };
                bool sl_refused = false;
                if (fit.sl) {
                    _log("🛡️ SL mancante → riposiziono");
                    try {
                        cli.place_sl_stop_limit(symbol, want_side, qty, prices.sl, is_isolated, auto_repay);
                        accepted();
                    } catch (const std::exception& e) {
                        // A rejected stop-loss ends this check: the take-profit waits for the next one.
                        const std::string line = std::string("❌ SL FAIL: ") + e.what();
                        _say_guard_failure(position, line, line);
                        sl_refused = true;
                    }
                }
                if (fit.tp && !sl_refused) {
                    _log("🎯 TP mancante → riposiziono");
                    try {
                        cli.place_tp_take_profit_limit(symbol, want_side, qty, prices.tp, is_isolated, auto_repay);
                        accepted();
                    } catch (const std::exception& e) {
                        const std::string line = std::string("❌ TP FAIL: ") + e.what();
                        _say_guard_failure(position, line, line);
                    }
                }
            }
        } else if (!now_open) {
            // A later position starts with nothing said.
            _guard_failure_said.reset();
        }
    } catch (const std::exception&) {
        // See above: a failed listing or filter read waits for the next check.
    }

    // Status record and memory.
    {
        double est_eq = 0.0;
        if (price > 0.0)
            est_eq =
                reading.free_quote + reading.free_base * price - reading.borrowed_quote - reading.borrowed_base * price;
        std::lock_guard lock(_state_lock);
        _ui_state.position = pos;
        _ui_state.symbol = symbol;
        _ui_state.borrowed_base = reading.borrowed_base;
        _ui_state.borrowed_quote = reading.borrowed_quote;
        _ui_state.free_base = reading.free_base;
        _ui_state.free_quote = reading.free_quote;
        _ui_state.price = price;
        _ui_state.est_equity_quote = est_eq;
    }
    _pos_last = LastPosition{symbol, pos, debt_total, reading.borrowed_base, reading.borrowed_quote};
}

} // namespace pellomar
