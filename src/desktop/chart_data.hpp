#pragma once

#include "common/thread_safe_queue.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pellomar {

// The result of one candle download: the pair asked for, the open times (epoch milliseconds) and the
// closing prices, two lists of equal length; both empty of value after a failed download.
struct ChartItem {
    std::string symbol;
    std::optional<std::vector<long long>> xs;
    std::optional<std::vector<double>> ys;

    bool has_data() const { return xs && ys && !xs->empty() && !ys->empty(); }
};

using ChartQueue = ThreadSafeQueue<ChartItem>;

// What to do with a candle row whose open time or closing price does not convert.
enum class BadRow {
    fail_download, // the whole download counts as failed
    skip,          // the row is left out
};

// The public candle request for one day of five-minute candles (12 s time-out, no key). Never throws:
// every failure (no answer, an error status, a body that is not a list of rows) gives the item without
// data. `ca_file` is test-only: an extra certificate authority to trust (verification stays on).
ChartItem download_candles(const std::string& base_url, const std::string& symbol, BadRow bad_row,
                           double timeout_s = 12.0, const std::string& ca_file = {}) noexcept;

} // namespace pellomar
