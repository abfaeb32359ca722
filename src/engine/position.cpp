/*
 * Turns a margin account answer into a position by looking at what is owed: borrowed quote means
 * long, borrowed base means short, no debt means flat. The isolated and cross answers have
 * different shapes, so each has its own branch, but both fill the same debt and holding fields
 * before the direction is decided. The small readers above them treat unset parts as empty and
 * throw on parts of the wrong kind. The snapshot builds on that reading to log one portfolio line,
 * and turns a failure into a log line instead of an exception.
 */
#include "common/number_text.hpp"
#include "helpers.hpp"
#include "trader_engine.hpp"

#include <stdexcept>

namespace pellomar {

namespace {

// A field as text the way it is compared against a symbol or an asset.
std::string text_of(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

const json& require_object(const json& v, const char* what) {
    if (!v.is_object()) throw std::runtime_error(std::string(what) + " is not an object");
    return v;
}

// A side of an isolated row; unset counts as an empty object.
json side_of(const json& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end() || !json_truthy(*it)) return json::object();
    return require_object(*it, key);
}

// The returned pointer points into `account`, so the caller must keep that object alive while it
// walks the rows. Null means unset, which lets the caller try another key; a set value that is not
// a list throws.
const json* rows_of(const json& account, const char* key) {
    const auto it = account.find(key);
    if (it == account.end() || !json_truthy(*it)) return nullptr;
    if (!it->is_array()) throw std::runtime_error(std::string(key) + " is not a list");
    return &*it;
}

} // namespace

// Throws when the account cannot be fetched or has the wrong shape, so a failed reading is never
// mistaken for flat. `symbol`, `base` and `quote` must be upper case, because the row texts are
// upper-cased before the comparison.
DebtPosition TraderEngine::_position_by_debt(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                             const std::string& base, const std::string& quote) {
    DebtPosition out;
    if (is_isolated) {
        const json account = cli.margin_account_isolated(symbol);
        require_object(account, "isolated margin account");
        const json* rows = rows_of(account, "assets");
        if (!rows) rows = rows_of(account, "data");
        if (rows && !rows->empty()) {
            // The pair's own row, else whatever row the exchange put first.
            const json* chosen = nullptr;
            for (const json& row : *rows) {
                require_object(row, "isolated margin row");
                if (to_upper_ascii(text_of(row, "symbol")) == symbol) {
                    chosen = &row;
                    break;
                }
            }
            if (!chosen) chosen = &require_object(rows->front(), "isolated margin row");
            const json base_side = side_of(*chosen, "baseAsset");
            const json quote_side = side_of(*chosen, "quoteAsset");
            out.borrowed_base = json_amount(base_side, "borrowed") + json_amount(base_side, "interest");
            out.borrowed_quote = json_amount(quote_side, "borrowed") + json_amount(quote_side, "interest");
            // Locked amounts count as held: 0.3 free plus 0.7 locked in a resting sell order gives
            // 1.0, so a long's own protective orders do not shrink the holding they are sized
            // from.
            out.free_base = json_amount(base_side, "free") + json_amount(base_side, "locked");
            out.free_quote = json_amount(quote_side, "free") + json_amount(quote_side, "locked");
        }
    } else {
        const json account = cli.margin_account_cross();
        require_object(account, "cross margin account");
        if (const json* rows = rows_of(account, "userAssets")) {
            // No early exit: a later row of the same asset wins.
            for (const json& row : *rows) {
                require_object(row, "cross margin row");
                const std::string asset = to_upper_ascii(text_of(row, "asset"));
                if (asset == base) {
                    out.borrowed_base = json_amount(row, "borrowed") + json_amount(row, "interest");
                    out.free_base = json_amount(row, "free") + json_amount(row, "locked");
                }
                if (asset == quote) {
                    out.borrowed_quote = json_amount(row, "borrowed") + json_amount(row, "interest");
                    out.free_quote = json_amount(row, "free") + json_amount(row, "locked");
                }
            }
        }
    }
    // Interest alone is debt; a debt on both sides reads as long.
    if (out.borrowed_quote > 0)
        out.pos = "long";
    else if (out.borrowed_base > 0)
        out.pos = "short";
    else
        out.pos = "flat";
    return out;
}

std::optional<DebtPosition> TraderEngine::_log_portfolio_snapshot(BinanceMarginClient& cli, const std::string& symbol,
                                                                  bool is_isolated, const std::string& base,
                                                                  const std::string& quote, double price,
                                                                  const std::string& tag) {
    try {
        const DebtPosition p = _position_by_debt(cli, symbol, is_isolated, base, quote);
        // Written as a negation so that a NaN price is also looked up again. If the ticker fails
        // too, the line is still logged, without price and equity.
        if (!(price > 0)) {
            try {
                price = cli.ticker_price(symbol);
            } catch (const std::exception&) {
                price = 0.0;
            }
        }
        const bool has_equity = price > 0;
        // Net worth in quote: with 500 quote held, 300 owed, 0.01 base held, none owed and a price
        // of 60000, it is 200 + 600 = 800.
        const double est_eq =
            has_equity ? (p.free_quote - p.borrowed_quote) + (p.free_base - p.borrowed_base) * price : 0.0;
        const std::string trimmed_tag = trim(tag);
        std::string line = "📊 ";
        if (!trimmed_tag.empty()) line += trimmed_tag + " ";
        line += "Portfolio " + symbol + " — pos=" + to_upper_ascii(p.pos);
        if (has_equity) line += " price=" + fixed(price, 8);
        line += " | free: " + base + " " + fixed(p.free_base, 6) + " " + quote + " " + fixed(p.free_quote, 2);
        line += " | debt: " + base + " " + fixed(p.borrowed_base, 6) + " " + quote + " " + fixed(p.borrowed_quote, 2);
        if (has_equity) line += " | est_eq: " + fixed(est_eq, 2) + " " + quote;
        _log(line);
        return p;
    } catch (const std::exception& e) {
        _log(std::string("⚠️ Portfolio log error: ") + e.what());
        return std::nullopt;
    }
}

} // namespace pellomar
