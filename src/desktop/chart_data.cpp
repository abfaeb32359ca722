/*
 * Fetches one day of closing prices with a single blocking HTTP request and turns the JSON rows
 * into two parallel lists, with every failure folded into an item that has none.
 */
#include "desktop/chart_data.hpp"

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/number_text.hpp"

namespace pellomar {

namespace {

// Turns a throwing conversion into an empty result, so that a bad price reaches the row check and
// `bad_row` decides, instead of the outer catch ending the download.
std::optional<double> to_double(const json& value) {
    try {
        return json_to_double(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

ChartItem download_candles(const std::string& base_url, const std::string& symbol, BadRow bad_row, double timeout_s,
                           const std::string& ca_file) noexcept {
    // Declared outside the try so that the catch can return it; the symbol is copied inside
    // because that copy may throw.
    ChartItem failed;
    try {
        failed.symbol = symbol;
        HttpRequest request;
        request.url = base_url + "/api/v3/klines?symbol=" + form_encode(symbol) + "&interval=5m&limit=288";
        request.timeout_s = timeout_s;
        request.ca_file = ca_file;
        const HttpResponse response = http_send(request);
        if (response.status >= 400) return failed;
        const json rows = json::parse(response.body);
        if (!rows.is_array()) return failed;

        std::vector<long long> xs;
        std::vector<double> ys;
        for (const json& row : rows) {
            std::optional<long long> open_time;
            std::optional<double> close;
            if (row.is_array() && row.size() >= 5) {
                open_time = json_to_integer(row[0]);
                close = to_double(row[4]);
            }
            if (!open_time || !close) {
                if (bad_row == BadRow::fail_download) return failed;
                continue;
            }
            // Both lists grow together, after both values are known, which keeps their lengths
            // equal.
            xs.push_back(*open_time);
            ys.push_back(*close);
        }
        ChartItem item;
        item.symbol = symbol;
        item.xs = std::move(xs);
        item.ys = std::move(ys);
        return item;
    } catch (...) {
        // Every failure of the download (network, status, body, a row) is the item without data.
        return failed;
    }
}

} // namespace pellomar
