#include "common/ignore_failure.hpp"
#include "common/number_text.hpp"
#include "trader_engine.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace pellomar {

namespace {

constexpr double kMonitorPeriodS = 3.0;
constexpr double kGuardPeriodS = 12.0;
// A close with automatic repay can leave a sliver of debt (often interest) behind; a drop below this share of
// the previous debt is taken for such a leftover rather than a position.
constexpr double kResidualShare = 0.2;
// The reason key of a position too small to protect.
const std::string kTooSmall = "too small";

double number_or_zero(double v) {
    return std::isnan(v) ? 0.0 : v;
}

} // namespace

struct TraderEngine::MonitorPass {
    std::string symbol;
    std::string base;
    std::string quote;
    bool is_isolated = true;
    std::string api_key;
    std::uint64_t pauses = 0; // how often trading had been stopped when the pass began
    bool auto_repay = true;
    double sl_pct = 0.0;
    double tp_pct = 0.0;
    double price = 0.0;   // 0 when the ticker failed
    DebtPosition reading; // the account as the pass first read it

    double debt_total() const { return reading.borrowed_base + reading.borrowed_quote; }

    // What refusals are remembered by: the pair, the margin account, the armed stretch and the direction.
    std::string position() const { return position_key(symbol, is_isolated, api_key, pauses, reading.pos); }
};

void TraderEngine::_say_guard_failure(const std::string& position, const std::string& key, const std::string& line,
                                      SaidOnce::Kind kind) {
    if (_guard_said.first(position, key, kind)) _log(line);
}

std::optional<json> TraderEngine::_open_orders_said(BinanceMarginClient& cli, const MonitorPass& pass,
                                                    const std::string& put_off) {
    return _open_orders_or_say(cli, pass.symbol, pass.is_isolated, put_off,
                               [&](const std::string& line) { _say_guard_failure(pass.position(), line, line); });
}

std::optional<DebtPosition> TraderEngine::_position_again_said(BinanceMarginClient& cli, const MonitorPass& pass,
                                                               const std::string& put_off) {
    try {
        return _position_by_debt(cli, pass.symbol, pass.is_isolated, pass.base, pass.quote);
    } catch (const std::exception& e) {
        const std::string line = "⚠️ Posizione non riletta, " + put_off + ": " + e.what();
        _say_guard_failure(pass.position(), line, line);
        return std::nullopt;
    }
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
                               " non inviato: " + (sl_refusal ? *sl_refusal : *tp_refusal),
                           SaidOnce::Kind::lasting);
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

std::optional<json> TraderEngine::_standing_orders(BinanceMarginClient& cli, const MonitorPass& pass,
                                                   const DebtPosition& now, const QuantityRule& rule,
                                                   const std::string& put_off) {
    // Listed after `now` was read, an order shows at most what it had left then: one larger than what closes the
    // position in `now` had outgrown it already. A listing older than the reading could show an order at its size
    // before a fill that the reading already counts, and cancel the rest of an order the market is trading.
    const std::optional<json> orders = _open_orders_said(cli, pass, put_off);
    if (!orders) return std::nullopt;
    const bool is_long = now.pos == "long";
    const std::string closing_side = is_long ? "SELL" : "BUY";
    // What closes the position as it reads now: a long's base (its own orders' share included), a short's
    // buy-back of its loan as the guard would place it.
    const double closes =
        is_long ? now.free_base : protective_quantity(false, now.borrowed_base, 0.0, std::nullopt, rule.step);

    // A closing order with what it has left to trade (none when its quantities cannot be read: such an order is
    // left alone) and its kind.
    struct Closing {
        const json* order;
        std::optional<double> rest;
        ProtectiveKind kind;
    };
    json standing = json::array();
    // The closing orders: the legs of one OCO together, since one cancel ends the list; OCOs are judged first,
    // as one of them protects both ways.
    std::map<std::string, std::vector<Closing>> lists;
    std::vector<Closing> alone;
    for (const json& order : *orders) {
        if (!order.is_object() || order_text(order, "side") != closing_side) {
            standing.push_back(order);
            continue;
        }
        std::optional<double> rest;
        try {
            rest = json_amount(order, "origQty") - json_amount(order, "executedQty");
        } catch (const std::exception&) {
            rest.reset();
        }
        const Closing closing{&order, rest, protective_kind(order)};
        const std::string list = order_text(order, "orderListId");
        if (!list.empty() && list != "-1")
            lists[list].push_back(closing);
        else
            alone.push_back(closing);
    }

    // What the stop-losses, and the take-profits, kept so far would trade: of each kind only as much may rest as
    // closes the position, or a second order of that kind would trade again once the first has closed it.
    std::map<ProtectiveKind, double> kept;
    const auto outgrown = [&](const Closing& c) {
        return c.rest && (more_on_the_wire(*c.rest, closes) ||
                          (c.kind != ProtectiveKind::other && more_on_the_wire(kept[c.kind] + *c.rest, closes)));
    };
    const auto keep = [&](const Closing& c) {
        standing.push_back(*c.order);
        if (c.rest && c.kind != ProtectiveKind::other) kept[c.kind] += *c.rest;
    };
    // True when the order (with its whole list) is off the book.
    const auto cancel = [&](const Closing& c) {
        const json order_id = c.order->value("orderId", json());
        const std::string id_text = order_id.is_string() ? order_id.get<std::string>() : order_id.dump();
        std::string what = "Ordine " + closing_side + " " + order_text(*c.order, "type") + " " + id_text;
        what += " (" + fixed(*c.rest, 8) + " " + pass.base + ") oltre la posizione (" + fixed(closes, 8) + " " +
                pass.base + ")";
        if (!more_on_the_wire(*c.rest, closes))
            what += std::string(" insieme agli altri ") + (c.kind == ProtectiveKind::stop_loss ? "SL" : "TP") + " (" +
                    fixed(kept[c.kind], 8) + " " + pass.base + ")";
        try {
            cli.cancel_order(pass.symbol, order_id, pass.is_isolated);
            _log("⚠️ " + what + ": cancellato.");
            return true;
        } catch (const std::exception& e) {
            // Still on the book: it counts as standing, and the next check tries again. Said once for the
            // position, whatever the guard places meanwhile.
            _say_guard_failure(pass.position(), "non cancellato " + id_text + ": " + e.what(),
                               "⚠️ " + what + ": non cancellato: " + e.what(), SaidOnce::Kind::lasting);
            return false;
        }
    };

    for (const auto& entry : lists) {
        const std::vector<Closing>& legs = entry.second;
        const auto first_outgrown = std::find_if(legs.begin(), legs.end(), outgrown);
        if (first_outgrown != legs.end() && cancel(*first_outgrown)) continue;
        for (const Closing& leg : legs)
            keep(leg);
    }
    for (const Closing& order : alone)
        if (!(outgrown(order) && cancel(order))) keep(order);
    return standing;
}

bool TraderEngine::_repay_residual(BinanceMarginClient& cli, const MonitorPass& pass, double debt_before) {
    // A repay beside a protective order that may still stand would leave that order to buy or sell what is no
    // longer owed.
    const std::string put_off = "REPAY rimandato";
    const std::optional<json> open_orders = _open_orders_said(cli, pass, put_off);
    if (!open_orders) return false;
    // The book was listed after the pass read the account: an order that filled in between has repaid its
    // share already. Only what is owed now is repaid, and only orders that fit the position now are waited for.
    std::optional<DebtPosition> owed;
    if (!open_orders->empty()) {
        owed = _position_again_said(cli, pass, put_off);
        if (!owed) return false;
        // Closed or turned meanwhile: the next pass reports it.
        if (owed->pos != pass.reading.pos) return true;
        QuantityRule rule;
        try {
            rule = quantity_rule(cli.exchange_filters(pass.symbol));
        } catch (const std::exception& e) {
            const std::string line = "⚠️ Filtri non letti, " + put_off + ": " + e.what();
            _say_guard_failure(pass.position(), line, line);
            return false;
        }
        // Orders still stand: they may yet close what is left.
        const std::optional<json> standing = _standing_orders(cli, pass, *owed, rule, put_off);
        if (!standing) return false;
        if (!standing->empty()) return true;
        // Every order was cancelled, and one might have filled a moment before: the debt is read again below.
        owed.reset();
    }

    const std::string seen = "⚠️ Debito residuo rilevato — prima≈" + fixed(debt_before, 8) + " ora≈" +
                             fixed(pass.debt_total(), 8) + " | provo REPAY";
    if (!pass.auto_repay) {
        _log(seen);
        return true;
    }
    if (!owed) {
        owed = _position_again_said(cli, pass, put_off);
        if (!owed) return false;
        if (owed->pos != pass.reading.pos) return true;
    }
    _log(seen);
    // Each asset is repaid on its own; the re-read below says what is left.
    if (owed->borrowed_base > 0.0)
        ignore_failure(
            [&] { cli.borrow_repay(pass.base, owed->borrowed_base, "REPAY", pass.is_isolated, pass.symbol); });
    if (owed->borrowed_quote > 0.0)
        ignore_failure(
            [&] { cli.borrow_repay(pass.quote, owed->borrowed_quote, "REPAY", pass.is_isolated, pass.symbol); });
    _clock->sleep(0.3);
    const DebtPosition again = _position_by_debt(cli, pass.symbol, pass.is_isolated, pass.base, pass.quote);
    const double debt2 = again.borrowed_base + again.borrowed_quote;
    if (debt2 <= 0.0)
        _log("✅ Debito residuo saldato. Riparto flat.");
    else
        _log("⚠️ Debito residuo ancora presente: " + fixed(debt2, 8));
    return true;
}

void TraderEngine::_guard_protective_orders(BinanceMarginClient& cli, const MonitorPass& pass) {
    const std::string position = pass.position();
    const bool is_long = pass.reading.pos == "long";
    const std::string want_side = is_long ? "SELL" : "BUY";

    // Orders placed beside ones that may stand would close the position twice.
    const std::optional<json> open_orders = _open_orders_said(cli, pass, "SL/TP non controllati");
    if (!open_orders) return;
    ProtectionOnBook on_book;
    const auto look_at = [&](const json& orders) {
        on_book = protection_on_book(orders, want_side);
        std::lock_guard lock(_state_lock);
        _ui_state.have_sl = on_book.sl;
        _ui_state.have_tp = on_book.tp;
    };
    look_at(*open_orders);

    // The engine's own open speaks for this position only when it is of this account and direction and trading
    // was not stopped since; otherwise (another account, a flip whose open failed or went unanswered, a position
    // the user may have opened by hand while stopped) the account and the market now do.
    const bool entry_fits = _last_entry.belongs_to(pass.symbol, pass.is_isolated, pass.api_key) &&
                            _last_entry.pauses == pass.pauses && _last_entry.side == (is_long ? "buy" : "sell");
    const LastEntry fitting = entry_fits ? _last_entry : LastEntry{};
    double entry = fitting.entry;
    if (!(entry > 0.0)) entry = fitting.entry != 0.0 ? fitting.entry : pass.price;
    const auto missing = [&] {
        return entry > 0.0 && ((pass.sl_pct > 0.0 && !on_book.sl) || (pass.tp_pct > 0.0 && !on_book.tp));
    };
    if (!on_book.closing && !missing()) return;

    // The book was listed after the pass read the account: a protective order that filled in between shows
    // as missing while that reading still shows the position, and its twin still stands for a position that
    // is gone or smaller. Only the account read now tells what there is to protect, and how much.
    const std::optional<DebtPosition> again =
        _position_again_said(cli, pass, missing() ? "SL/TP non inviati" : "SL/TP non controllati");
    // Closed or turned meanwhile: the next pass reports it.
    if (!again || again->pos != pass.reading.pos) return;
    const DebtPosition& now = *again;

    const SymbolFilters& filters = cli.exchange_filters(pass.symbol);
    const QuantityRule rule = quantity_rule(filters);
    const double tick = price_tick(filters);
    if (on_book.closing) {
        // An order that would trade more than closes the position goes; what it was is then missing.
        const std::optional<json> standing = _standing_orders(cli, pass, now, rule, "SL/TP non controllati");
        if (!standing) return;
        look_at(*standing);
    }
    if (!missing()) return;
    const bool need_sl = pass.sl_pct > 0.0 && !on_book.sl;
    const bool need_tp = pass.tp_pct > 0.0 && !on_book.tp;

    // Never more than closes the position as it reads now.
    double qty = 0.0;
    if (is_long) {
        // The opening fill less its fee, else a little less than the holding (fees); at most the holding
        // either way.
        double bought = number_or_zero(fitting.qty);
        double base_commission = fitting.base_commission;
        if (bought <= 0.0) {
            bought = now.free_base * 0.999;
            base_commission = 0.0;
        }
        qty = protective_quantity(true, bought, base_commission, now.free_base, rule.step);
    } else {
        // What clears the loan owed now, however large the opening sale was.
        qty = protective_quantity(false, now.borrowed_base, 0.0, std::nullopt, rule.step);
    }
    const ProtectivePrices prices =
        protective_prices(is_long, entry, need_sl ? pass.sl_pct : 0.0, need_tp ? pass.tp_pct : 0.0, tick);
    const ProtectiveFit fit = _protective_fit(position, qty, prices, rule);

    // An accepted order makes the next refusal news; a size already said, or a cancel that failed, stays said.
    const auto accepted = [this] { _guard_said.forget_passing(); };
    bool sl_refused = false;
    if (fit.sl) {
        _log("🛡️ SL mancante → riposiziono");
        try {
            cli.place_sl_stop_limit(pass.symbol, want_side, qty, prices.sl, pass.is_isolated, pass.auto_repay);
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
            cli.place_tp_take_profit_limit(pass.symbol, want_side, qty, prices.tp, pass.is_isolated, pass.auto_repay);
            accepted();
        } catch (const std::exception& e) {
            const std::string line = std::string("❌ TP FAIL: ") + e.what();
            _say_guard_failure(position, line, line);
        }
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
    MonitorPass pass;
    pass.symbol = to_upper_ascii(settings.symbol.empty() ? std::string("BTCUSDC") : settings.symbol);
    std::tie(pass.base, pass.quote) = _parse_symbol_parts(pass.symbol);
    pass.is_isolated = settings.margin_mode == "isolated";
    pass.api_key = settings.api_key;
    pass.pauses = _pause_count();
    pass.auto_repay = settings.auto_repay;
    pass.sl_pct = _pct(settings.sl_pct);
    pass.tp_pct = _pct(settings.tp_pct);
    const std::string& symbol = pass.symbol;

    BinanceMarginClient cli = _new_client(settings.api_key, settings.api_secret);
    cli.sync_time(); // logs its own failure and keeps the offset it has
    try {
        pass.price = cli.ticker_price(symbol);
    } catch (const std::exception&) {
        pass.price = 0.0;
    }
    try {
        pass.reading = _position_by_debt(cli, symbol, pass.is_isolated, pass.base, pass.quote);
    } catch (const std::exception&) {
        return; // nothing published: the window keeps the previous pass's values
    }
    const DebtPosition& reading = pass.reading;
    const std::string& pos = reading.pos;
    const double price = pass.price;

    // Changes seen against the previous pass. A reading of another account (pair, margin mode, API key) is
    // compared with nothing.
    const std::string last_pos = _pos_last.pos;
    const bool last_open = last_pos == "long" || last_pos == "short";
    const bool now_open = pos == "long" || pos == "short";
    const bool same_account = _pos_last.belongs_to(symbol, pass.is_isolated, pass.api_key);
    // What the engine knew of its own position (its debt, its refusals) ends with a stop: the user may have traded
    // by hand meanwhile. A close is still a close.
    const bool same_stretch = same_account && _pos_last.pauses == pass.pauses;

    if (same_account) {
        if (last_open && pos == "flat" && _pos_last.closed_by_engine) {
            // The engine's own close: the trade has cancelled the orders and said what it did.
        } else if (last_open && pos == "flat") {
            {
                std::lock_guard lock(_state_lock);
                _ui_state.last_action = "CLOSE (BG)";
            }
            _log("✅ POS CHIUSA (DEBT=0) — era " + to_upper_ascii(last_pos) + " (SL/TP o manuale)");
            _log_portfolio_snapshot(cli, symbol, pass.is_isolated, pass.base, pass.quote, price, "AfterCloseBG");
            // The other protective order of the closed position would otherwise stay on the book.
            _cancel_open_orders_said(cli, symbol, pass.is_isolated);
            _last_entry = LastEntry{};
            // Limits read while the position stood are what was left beside it: the next trade reads them anew.
            _cached = BorrowLimits{};
        } else if (last_pos == "flat" && now_open && pass.debt_total() > 0.0) {
            _log("📌 POS APERTA da DEBT (background) — " + to_upper_ascii(pos) + " | debt: " + pass.base + " " +
                 fixed(reading.borrowed_base, 6) + " " + pass.quote + " " + fixed(reading.borrowed_quote, 2));
        }
    }

    // Residual debt: what is left of the debt the same position had on the previous pass. Only the same pair
    // in the same direction compares, and only the asset that direction borrows (quote for a long, base for
    // a short): a flip or a pair change brings a new loan, not a residue.
    const bool same_position = same_stretch && last_pos == pos && now_open;
    const double debt_now = pos == "long" ? reading.borrowed_quote : reading.borrowed_base;
    const double debt_before = number_or_zero(pos == "long" ? _pos_last.borrowed_quote : _pos_last.borrowed_base);
    // A repay put off is for a residue of the debt before the drop; a debt that grew back (a new loan) is none.
    if (!same_position || !(debt_now > 0.0) || (_residual_due && !(debt_now < *_residual_due * kResidualShare)))
        _residual_due.reset();
    const bool dropped =
        same_position && debt_now > 0.0 && debt_before > 0.0 && debt_now < debt_before * kResidualShare;
    if (dropped || _residual_due) {
        // A repay put off by a failed reading is tried again, measured from the debt before the drop.
        const double before = dropped ? number_or_zero(_pos_last.debt_total) : *_residual_due;
        _residual_due.reset();
        // A failure after the repays ends the block quietly: its last line says how far it got.
        try {
            if (!_repay_residual(cli, pass, before)) _residual_due = before;
        } catch (const std::exception&) {
            // The debt is looked at again on the next pass.
        }
    }

    // Protective-order guard. A failure other than a refused order or a failed reading (filters, answers of
    // the wrong kind) ends this check quietly; the next check comes 12 s later.
    try {
        if (now_open && (pass.sl_pct > 0.0 || pass.tp_pct > 0.0) && now_ts >= _guard_next) {
            _guard_next = now_ts + kGuardPeriodS;
            _guard_protective_orders(cli, pass);
        } else if (!now_open) {
            // A later position starts with nothing said.
            _guard_said.clear();
        }
    } catch (const std::exception&) {
        // See above.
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
    _pos_last =
        LastPosition{symbol,           pos,          pass.debt_total(), reading.borrowed_base, reading.borrowed_quote,
                     pass.is_isolated, pass.api_key, pass.pauses};
}

} // namespace pellomar
