#include "common/number_text.hpp"
#include "mail/emailer.hpp"
#include "signal_time.hpp"
#include "trader_engine.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>

namespace pellomar {

namespace {

constexpr double kCloseLongFactor = 0.999;
constexpr double kPauseAfterClose = 0.6; // lets the exchange settle the repay before the account is read again
constexpr double kOpenSafety = 0.995;

// Without the filters the order goes out as computed; the exchange then judges it.
QuantityRule quantity_rule_or_none(BinanceMarginClient& cli, const std::string& symbol) {
    try {
        return quantity_rule(cli.exchange_filters(symbol));
    } catch (const std::exception&) {
        return {};
    }
}

// Base a long's close sells: a little below what it holds, so that fees cannot starve the sell, on the step
// (never more than is held). What its own protective orders lock counts: the cancel frees it first.
double long_close_quantity(double held_base, double step) {
    const double qty = held_base * kCloseLongFactor;
    return step > 0 ? _floor_to_step(qty, step) : qty;
}

// Whether the account holds base a sell could close: at least the smallest order, counted as a long's close counts
// it (`smallest` 0: no minimum is known).
bool holds_sellable_base(const DebtPosition& p, const QuantityRule& rule, double smallest) {
    const double qty = long_close_quantity(p.free_base, rule.step);
    return qty > 0 && qty >= smallest;
}

// A position whose close would trade less than the smallest order the exchange accepts (`smallest`, see
// min_order_quantity): a short whose loan's buy-back is that small, a long that holds that little base.
// However small its loan, a long that holds sellable base is a long.
bool is_dust(const DebtPosition& p, double price, const QuantityRule& rule, double smallest) {
    if (!(price > 0) || !(smallest > 0)) return false;
    if (p.pos == "short") return short_close_quantity(p.borrowed_base, rule.step) < smallest;
    if (p.pos == "long") return !holds_sellable_base(p, rule, smallest);
    return false;
}

// An order answer's id as text; empty when the exchange sent none.
std::string order_id_of(const json& result) {
    if (!result.is_object()) throw std::runtime_error("order answer is not an object");
    const auto it = result.find("orderId");
    return it == result.end() ? std::string() : signal_text(*it);
}

} // namespace

void TraderEngine::_execute_trade(const std::string& symbol, const std::string& signal) {
    // One settings record serves the whole trade, the mail included.
    const RuntimeSettings settings = _get_settings();
    if (settings.api_key.empty() || settings.api_secret.empty()) {
        _log("❌ Trade: API/Secret mancanti.");
        return;
    }
    const bool is_isolated = settings.margin_mode == "isolated";
    const bool auto_borrow = settings.auto_borrow;
    const bool auto_repay = settings.auto_repay;
    const double sl = _pct(settings.sl_pct);
    const double tp = _pct(settings.tp_pct);
    const bool is_buy = signal == "buy";
    // What this trade leaves the monitor to remember belongs to this armed stretch.
    const std::uint64_t pauses = _pause_count();

    // A client of its own for this trade.
    const auto [base, quote] = _parse_symbol_parts(symbol);
    BinanceMarginClient cli = _new_client(settings.api_key, settings.api_secret);
    cli.sync_time();

    // One price for the whole trade: sizing, portfolio lines and protective prices.
    double price = 0.0;
    try {
        price = cli.ticker_price(symbol);
    } catch (const std::exception& e) {
        _log(std::string("❌ Trade: ticker fail ") + e.what());
        return;
    }

    DebtPosition before;
    try {
        before = _position_by_debt(cli, symbol, is_isolated, base, quote);
        _log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, "Before");
    } catch (const std::exception& e) {
        _log(std::string("❌ Trade: read position fail ") + e.what());
        return;
    }

    // A debt too small for any order the exchange accepts is dust, not a position: it never makes a signal
    // be skipped, and it is cleared before the new position opens.
    // A buy from flat asks the rules too when base is held: it may be a long that owes nothing.
    const bool base_beside_flat = is_buy && before.pos == "flat" && before.free_base > 0;
    const QuantityRule rule =
        before.pos == "flat" && !base_beside_flat ? QuantityRule{} : quantity_rule_or_none(cli, symbol);
    const double smallest = min_order_quantity(rule, price);
    const bool dust = is_dust(before, price, rule, smallest);
    if (dust) {
        _log(before.pos == "short"
                 ? "⚠️ Dust SHORT: debito " + base + " " + fixed(before.borrowed_base, 8) +
                       " sotto l'ordine minimo (" + fixed(smallest, 8) + " " + base + ") — lo chiudo prima del segnale."
                 : "⚠️ Dust LONG: " + base + " " + fixed(before.free_base, 8) + " sotto l'ordine minimo (" +
                       fixed(smallest, 8) + " " + base + "), debito " + quote + " " + fixed(before.borrowed_quote, 8) +
                       " — lo chiudo prima del segnale.");
    }

    // Nothing to do when the position already points the signal's way.
    if (!dust && is_buy && before.pos == "long") {
        _log("✅ BUY ignorato: già LONG (debito quote presente).");
        return;
    }
    if (!dust && !is_buy && before.pos == "short") {
        _log("✅ SELL ignorato: già SHORT (debito base presente).");
        return;
    }
    // A long bought without a loan owes nothing and reads flat by its debt, yet it holds its base. While the pair's
    // closing SELL orders rest over that base it is a long the engine protects, whoever remembers it: a buy would
    // cancel that protection and buy beside it. Base nothing protects (coins kept as collateral) is no such long.
    if (base_beside_flat && holds_sellable_base(before, rule, smallest)) {
        const std::optional<json> orders = _open_orders_or_say(cli, symbol, is_isolated, "BUY non inviato", _log);
        if (!orders) return;
        const ProtectionOnBook protection = protection_on_book(*orders, "SELL");
        if (protection.sl || protection.tp) {
            _log("✅ BUY ignorato: già LONG senza debito (" + base + " " + fixed(before.free_base, 8) +
                 " protetti da ordini SELL sul book).");
            return;
        }
    }

    // Old protective orders would otherwise fight the new position. The trade goes on without them
    // cancelled, but the user must know they may still stand.
    _cancel_open_orders_said(cli, symbol, is_isolated);

    // Once the engine has closed the position itself, neither the monitor nor the guard may take it for one
    // closed by a stop-loss, a take-profit or by hand, nor protect what follows with its numbers.
    const auto closed_by_engine = [&] {
        if (_pos_last.belongs_to(symbol, is_isolated, cli.api_key)) _pos_last.closed_by_engine = true;
        _last_entry = LastEntry{};
    };

    // The exchange refuses quantities off its step, so the close goes on the step too: down for a
    // long (never sell more than is held), up for a short (what arrives after the fee clears the debt).
    try {
        const bool close_long = before.pos == "long" && !is_buy && !dust;
        const bool close_short = before.pos == "short" && (is_buy || dust);
        const bool repay_dust_long = before.pos == "long" && dust && auto_repay;
        // The close is sized from the account as it stands once the cancel has frozen the book: a protective
        // order that filled since the reading above has closed the position already, and closing it again
        // would buy or sell for nothing. Whatever else changed, the recheck below sees.
        std::optional<DebtPosition> now;
        if (close_long || close_short || repay_dust_long) {
            now = _position_by_debt(cli, symbol, is_isolated, base, quote);
            if (now->pos != before.pos) {
                if (now->pos == "flat")
                    _log("✅ Nulla da chiudere: la posizione " + to_upper_ascii(before.pos) +
                         " risulta già chiusa (SL/TP o manuale).");
                now.reset();
            }
        }
        if (now && (close_long || close_short)) {
            double qty = close_long ? long_close_quantity(now->free_base, rule.step)
                                    : short_close_quantity(now->borrowed_base, rule.step);
            std::string closing = close_long ? "🔁 Closing LONG..." : "🔁 Closing SHORT...";
            // A loan below the smallest order can only be bought back by buying more than it.
            if (close_short && qty < smallest) {
                qty = smallest;
                closing = "🔁 Closing SHORT (dust): ordine minimo " + fixed(qty, 8) + " " + base +
                          ", l'eccedenza resta libera.";
            }
            if (qty > 0) {
                _log(closing);
                const json result = close_long ? cli.close_long_sell(symbol, qty, is_isolated, auto_repay)
                                               : cli.close_short_buy(symbol, qty, is_isolated, auto_repay);
                _log(std::string(close_long ? "✅ CLOSE LONG OK — orderId=" : "✅ CLOSE SHORT OK — orderId=") +
                     order_id_of(result));
                closed_by_engine();
                _clock->sleep(kPauseAfterClose);
            }
        } else if (now && repay_dust_long) {
            // No order is that small: the quote owed is repaid from the quote the account holds (without
            // automatic repay the user repays, and the recheck below stops the trade).
            _log("🔁 Closing LONG (dust): REPAY " + quote + " " + fixed(now->borrowed_quote, 8));
            cli.borrow_repay(quote, now->borrowed_quote, "REPAY", is_isolated, symbol);
            _log("✅ CLOSE LONG OK — REPAY");
            closed_by_engine();
            _clock->sleep(kPauseAfterClose);
        }
    } catch (const std::exception& e) {
        _log(std::string("❌ Close FAIL: ") + e.what());
        return;
    }

    // Opening on top of a leftover position would double it.
    DebtPosition after;
    try {
        after = _position_by_debt(cli, symbol, is_isolated, base, quote);
        _log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, "AfterClose");
    } catch (const std::exception& e) {
        _log(std::string("❌ Recheck fail: ") + e.what());
        return;
    }
    if (after.pos != "flat") {
        _log("⚠️ Non flat dopo close (pos=" + after.pos + ") — stop.");
        return;
    }
    // The previous position is gone: its numbers must not guard whatever the open below leaves behind,
    // even when the open fails or its answer is lost, and a residue the monitor put off was its residue.
    _last_entry = LastEntry{};
    _guard_said.clear();
    _residual_due.reset();
    // The monitor compares its next reading with this one: whatever the account then holds was opened after it
    // (by this trade, or outside the engine), and the orders placed below are that position's, not a leftover
    // of the one before. A memory of another pair (or none yet) is the monitor's own and stays.
    if (_pos_last.symbol == symbol)
        _pos_last = LastPosition{symbol, "flat", 0.0, 0.0, 0.0, is_isolated, cli.api_key, pauses};

    // The exchange lends beside a position only what is left: limits read while one stood (or cached from
    // another account) would size the new position from a fraction of what the flat account may borrow.
    double max_base = 0.0;
    double max_quote = 0.0;
    if (_ensure_cached(cli, symbol, is_isolated, before.pos != "flat")) {
        max_base = _cached.max_base;
        max_quote = _cached.max_quote;
    }

    // Size from the amounts after the close, and open.
    const std::string side = is_buy ? "BUY" : "SELL";
    json opened;
    try {
        const QuantityRule rule = quantity_rule_or_none(cli, symbol);
        double qty = 0.0;
        if (is_buy) {
            const double spend = std::max(0.0, (after.free_quote + (auto_borrow ? max_quote : 0.0)) * kOpenSafety);
            qty = price > 0 ? spend / price : 0.0;
        } else {
            qty = std::max(0.0, (after.free_base + (auto_borrow ? max_base : 0.0)) * kOpenSafety);
        }
        if (rule.step > 0) qty = _floor_to_step(qty, rule.step);
        if (!(qty > 0) || (rule.min_qty > 0 && qty < rule.min_qty)) {
            _log("❌ " + side + ": qty troppo piccola per MARKET");
            return;
        }
        _log(std::string(is_buy ? "🟢 OPEN BUY — qty=" : "🔴 OPEN SELL — qty=") + fixed(qty, 6) + " " + base +
             " (ALL)");
        opened = is_buy ? cli.market_buy_qty(symbol, qty, is_isolated, auto_borrow, auto_repay)
                        : cli.market_sell_qty(symbol, qty, is_isolated, auto_borrow, auto_repay);
    } catch (const std::exception& e) {
        _log(std::string("❌ OPEN FAIL: ") + e.what());
        return;
    }

    const std::string order_id = order_id_of(opened);
    {
        std::lock_guard lock(_state_lock);
        _ui_state.last_action = "OPEN " + side;
        _ui_state.symbol = symbol;
    }
    _log("✅ OPEN OK — side=" + side + " orderId=" + order_id);
    const std::optional<DebtPosition> after_open =
        _log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, "AfterOpen");

    // The fill as the exchange reports it; the monitor re-places protection from it.
    double exec_qty = 0.0;
    try {
        exec_qty = json_amount(opened, "executedQty");
    } catch (const std::exception&) {
        exec_qty = 0.0;
    }
    const double base_commission = is_buy ? commission_in(opened, base) : 0.0;
    // An unreadable quote amount falls back to the ticker price like an absent one: keeping the previous
    // trade's record instead would have the monitor protect this position with another one's numbers.
    double entry = price;
    if (exec_qty > 0) {
        try {
            const double quote_spent = json_amount(opened, "cummulativeQuoteQty");
            if (quote_spent > 0) entry = quote_spent / exec_qty;
        } catch (const std::exception&) {
            entry = price;
        }
    }
    _last_entry = LastEntry{symbol, signal, entry, exec_qty, base_commission, is_isolated, cli.api_key, pauses};

    // What a short's protection buys back: the loan as the account shows it after the open. A sale that borrowed
    // nothing sold base the account held and leaves nothing to buy back; orders sized from it would buy that base
    // again and leave a long the signal said to leave. With the account unread, the quantity sold stands for the
    // loan only when the order could borrow.
    std::optional<double> short_owed;
    if (!is_buy) {
        if (after_open)
            short_owed = after_open->borrowed_base;
        else if (auto_borrow)
            short_owed = exec_qty;
    }
    const bool nothing_owed = !is_buy && !(short_owed.value_or(0.0) > 0);
    if (nothing_owed && exec_qty > 0 && (sl > 0 || tp > 0))
        _log("ℹ️ SL/TP non inviati: la vendita non ha preso " + base + " in prestito, nulla da ricomprare.");

    // Which protective orders went on the book.
    bool sl_standing = false;
    bool tp_standing = false;
    if (exec_qty > 0 && (sl > 0 || tp > 0) && !nothing_owed) {
        try {
            const SymbolFilters& filters = cli.exchange_filters(symbol);
            const QuantityRule order_rule = quantity_rule(filters);
            const double tick = price_tick(filters);
            double qty = 0.0;
            if (is_buy) {
                const std::optional<double> free_base =
                    after_open ? std::optional<double>(after_open->free_base) : std::nullopt;
                qty = protective_quantity(true, exec_qty, base_commission, free_base, order_rule.step);
            } else {
                qty = protective_quantity(false, *short_owed, 0.0, std::nullopt, order_rule.step);
            }
            const std::string close_side = is_buy ? "SELL" : "BUY";
            // Protective prices start from the ticker price of this trade, not from the fill, and go on the
            // exchange's tick: down for a long, up for a short.
            const ProtectivePrices prices = protective_prices(is_buy, price, sl, tp, tick);
            const double sl_price = prices.sl;
            const double tp_price = prices.tp;
            const ProtectiveFit fit =
                _protective_fit(position_key(symbol, is_isolated, cli.api_key, pauses, is_buy ? "long" : "short"), qty,
                                prices, order_rule);

            const auto place_sl = [&] {
                _log("🛡️ SL: " + fixed(sl_price, 8));
                cli.place_sl_stop_limit(symbol, close_side, qty, sl_price, is_isolated, auto_repay);
                sl_standing = true;
            };
            const auto place_tp = [&] {
                _log("🎯 TP: " + fixed(tp_price, 8));
                cli.place_tp_take_profit_limit(symbol, close_side, qty, tp_price, is_isolated, auto_repay);
                tp_standing = true;
            };
            if (fit.sl && fit.tp) {
                try {
                    cli.place_oco_sl_tp(symbol, close_side, qty, tp_price, sl_price, sl_price, is_isolated, auto_repay);
                    sl_standing = tp_standing = true;
                    _log("🛡️🎯 OCO SL/TP: SL=" + fixed(sl_price, 8) + " TP=" + fixed(tp_price, 8));
                } catch (const std::exception& e) {
                    // Without OCO both orders stand alone; each is worth having even if the other fails.
                    _log(std::string("❌ OCO SL/TP FAIL: ") + e.what());
                    bool need_sl = true;
                    bool need_tp = true;
                    if (!refused_by_exchange(e)) {
                        // The answer is lost, not a refusal: the OCO may stand, and two more orders beside it would
                        // close the position twice. Only what the book shows missing is placed; with the book
                        // unknown nothing is, and the monitor's next check places what is missing.
                        const std::optional<json> orders =
                            _open_orders_or_say(cli, symbol, is_isolated, "SL/TP separati non inviati", _log);
                        const ProtectionOnBook on_book =
                            orders ? protection_on_book(*orders, close_side) : ProtectionOnBook{};
                        sl_standing = on_book.sl;
                        tp_standing = on_book.tp;
                        need_sl = orders && !on_book.sl;
                        need_tp = orders && !on_book.tp;
                        if (sl_standing && tp_standing)
                            _log("🛡️🎯 OCO SL/TP sul book nonostante la risposta persa: SL=" +
                                 fixed(sl_price, 8) + " TP=" + fixed(tp_price, 8));
                    }
                    if (need_sl) {
                        try {
                            place_sl();
                        } catch (const std::exception& sl_failure) {
                            _log(std::string("❌ SL FAIL: ") + sl_failure.what());
                        }
                    }
                    if (need_tp) {
                        try {
                            place_tp();
                        } catch (const std::exception& tp_failure) {
                            _log(std::string("❌ TP FAIL: ") + tp_failure.what());
                        }
                    }
                }
            } else {
                if (fit.sl) place_sl();
                if (fit.tp) place_tp();
            }
        } catch (const std::exception& e) {
            _log(std::string("⚠️ SL/TP non piazzati: ") + e.what());
        }
    }

    if (settings.email_enabled) {
        try {
            EmailSender sender = EmailSender::from_settings(settings);
            sender.ca_file = _options.mail_ca_file;
            sender.timeout_s = _options.mail_timeout_s;
            const std::string action = to_upper_ascii(signal) + " " + symbol;
            std::string body = "Azione eseguita: " + action + "\n" + "orderId: " + order_id + "\n" +
                               "UTC: " + iso_text(SignalTime{_clock->now_utc()}) + "\n";
            // Name the protective order that was asked for and does not stand; a sale that owes nothing has none
            // to miss.
            const bool sl_missing = sl > 0 && !sl_standing && !nothing_owed;
            const bool tp_missing = tp > 0 && !tp_standing && !nothing_owed;
            if (sl_missing && tp_missing)
                body += "⚠️ Nessun ordine SL/TP attivo: posizione non protetta.\n";
            else if (sl_missing)
                body += "⚠️ Ordine SL (stop-loss) non attivo: posizione non protetta dalle perdite.\n";
            else if (tp_missing)
                body += "⚠️ Ordine TP (take-profit) non attivo.\n";
            sender.send("Pellomar Rundel — " + action, body);
            _log("📧 Email inviata.");
        } catch (const std::exception& e) {
            _log(std::string("❌ Email FAIL: ") + e.what());
        }
    }
}

} // namespace pellomar
