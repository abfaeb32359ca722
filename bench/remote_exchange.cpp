// Trade latency against an exchange that answers every request `delay` after it arrived: from the signal
// put on the engine's SignalQueue to the protective order reaching the exchange.
//
// The engine runs as the window wires it (settings getter, log sink, signal queue, site-connected getter)
// on the system clock. The fake margin exchange sits behind a proxy that stamps each request on arrival
// and answers no earlier than the delay after it; the delay stands for the request's round trip. On
// loopback the TCP set-up is measured apart, and the set-up a TLS connection to the real exchange adds is
// estimated from the number of requests.
//
//   bench_remote_exchange [--delay-ms 50] [--signals 20] [--seed 2] [--out results.txt]

#include "bench_accounts.hpp"
#include "bench_support.hpp"
#include "common/clock.hpp"
#include "engine/trader_engine.hpp"
#include "support/fake_margin_exchange.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace pellomar::bench {
namespace {

// The engine's log lines, with the moment a signal was taken for trading (its "📥" line is written on the
// engine thread right before the trade starts).
class LogStamps {
public:
    void log(const std::string& line) {
        std::lock_guard lock(_mutex);
        if (line.starts_with("📥")) _received = Steady::now();
        _lines.push_back(line);
    }
    void reset() {
        std::lock_guard lock(_mutex);
        _received.reset();
    }
    std::optional<Instant> received() const {
        std::lock_guard lock(_mutex);
        return _received;
    }
    std::vector<std::string> tail(std::size_t n) const {
        std::lock_guard lock(_mutex);
        const std::size_t from = _lines.size() > n ? _lines.size() - n : 0;
        return {_lines.begin() + static_cast<long>(from), _lines.end()};
    }

private:
    mutable std::mutex _mutex;
    std::optional<Instant> _received;
    std::vector<std::string> _lines;
};

std::string ms(double seconds) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(1);
    out << seconds * 1000 << " ms";
    return out.str();
}

int run(int argc, char** argv) {
    const Options options(argc, argv);
    const double delay_s = options.number("delay-ms", 50) / 1000.0;
    const int signal_count = static_cast<int>(options.number("signals", 20));
    const unsigned seed = static_cast<unsigned>(options.number("seed", 2));
    const std::string out = options.text("out", "");

    testing::FakeMarginExchange exchange(system_clock());
    prepare_account(exchange);
    return_to_flat(exchange);
    TimingProxy proxy(exchange.http().port(), delay_s);

    const RuntimeSettings settings = trade_settings();

    auto stamps = std::make_shared<LogStamps>();
    auto queue = std::make_shared<SignalQueue>();
    EngineOptions engine_options;
    engine_options.exchange.base_url = proxy.base_url();
    engine_options.exchange.clock = system_clock();
    engine_options.clock = system_clock();
    // The site counts as connected throughout: the measurement starts with the payload on the queue.
    auto engine = std::make_shared<TraderEngine>([settings] { return settings; },
                                                 [stamps](const std::string& line) { stamps->log(line); }, queue,
                                                 [] { return true; }, engine_options);
    engine->start();
    engine->enable_trading(true);

    struct Sample {
        double queue_to_protective = 0, pickup = 0, trade = 0;
        std::size_t requests = 0, connections = 0;
        std::vector<Hit> hits;
    };
    std::vector<Sample> samples;
    int failures = 0;
    std::string failure_text;

    std::mt19937 random(seed);
    std::uniform_real_distribution<double> pause(0.3, 1.0);
    // Warm-up: the first monitor pass and time sync, at the remote pace.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (int i = 0; i < signal_count && failures < 3; ++i) {
        const bool buy = i % 2 == 0;
        return_to_flat(exchange);
        std::this_thread::sleep_for(std::chrono::duration<double>(pause(random)));
        stamps->reset();
        const std::size_t from = proxy.count();
        const Instant queued = Steady::now();
        queue->push(signal_payload(buy ? "buy" : "sell", epoch_ms_now()));
        const auto open = proxy.wait_for(from, is_market_order, 20.0);
        const auto protective = open ? proxy.wait_for(*open, is_protective_order, 20.0) : std::nullopt;
        const auto received = stamps->received();
        if (!open || !protective || !received) {
            ++failures;
            failure_text = "signal " + std::to_string(i) + ": no " +
                           (!received ? "pickup" : (open ? "protective order" : "opening order")) + " within 20 s";
            continue;
        }
        const std::vector<Hit> hits = proxy.hits();
        // The engine thread makes nothing but the trade's requests from its "📥" line on.
        const std::vector<Hit> trade = hits_between(hits, *received, hits[*protective].at);
        samples.push_back(Sample{seconds_between(queued, hits[*protective].at), seconds_between(queued, *received),
                                 seconds_between(*received, hits[*protective].at), trade.size(),
                                 distinct_connections(trade), trade});
        // The protective order's own answer still takes the delay.
        std::this_thread::sleep_for(std::chrono::duration<double>(delay_s + 0.1));
    }
    engine->stop();

    const double connect_s = loopback_connect_median_s(proxy.port(), 200);

    std::vector<double> total, pickup, trade, requests, connections;
    std::vector<std::vector<Hit>> trades;
    for (const Sample& s : samples) {
        trades.push_back(s.hits);
        total.push_back(s.queue_to_protective);
        pickup.push_back(s.pickup);
        trade.push_back(s.trade);
        requests.push_back(static_cast<double>(s.requests));
        connections.push_back(static_cast<double>(s.connections));
    }
    const Summary t = summarize(total);
    const Summary tr = summarize(trade);
    const Summary r = summarize(requests);
    const Summary c = summarize(connections);
    const double n = r.median;

    Report report;
    report.line("# Trade latency against a remote exchange (bench_remote_exchange)");
    report.line("machine: " + describe(machine_info()));
    report.line("setup: engine wired as in the window, system clock; every exchange answer held until " + ms(delay_s) +
                " after the request arrived; start flat, alternate BUY/SELL; seed " + std::to_string(seed));
    report.line("payload on SignalQueue -> protective order at exchange: " + format_summary_ms(t));
    report.line("  of which engine pickup (queue -> trade starts):      " + format_summary_ms(summarize(pickup)));
    report.line("  of which the trade (trade starts -> protective order): " + format_summary_ms(tr));
    report.line("requests per trade, protective order included: min " + std::to_string(int(r.min)) + ", median " +
                std::to_string(int(r.median)) + ", max " + std::to_string(int(r.max)) +
                "; TCP connections (distinct client ports): median " + std::to_string(int(c.median)));
    for (const std::string& line : sequence_lines(trades))
        report.line("  " + line);
    const double waits = (n - 1) * delay_s;
    report.line("model: each request waits one round trip (" + ms(delay_s) + ") for its answer; the trade waits for " +
                std::to_string(int(n) - 1) + " answers before the protective order leaves = " + ms(waits) +
                "; the rest of the trade's median (" + ms(tr.median - waits) +
                ") is the program's own work plus loopback connects and the proxy hop");
    report.line("loopback TCP connect (median of 200): " + std::to_string(int(connect_s * 1e6)) + " us; x " +
                std::to_string(int(n)) + " connections = " + std::to_string(int(n * connect_s * 1e6)) +
                " us per trade");
    // Over the real network every request opens a new TCP connection (1 round trip) and a TLS session
    // (about 2 more with TLS 1.2, 1 with TLS 1.3) before its own round trip; the protective order then
    // still travels half a round trip to arrive.
    const double setup_tls12 = n * 3 * delay_s;
    const double setup_tls13 = n * 2 * delay_s;
    report.line("estimate for the real exchange at this round trip: measured median " + ms(t.median) +
                " + connection set-up " + std::to_string(int(n)) + " x 3 round trips (TCP + TLS 1.2) " +
                ms(setup_tls12) + " + half a round trip for the last request " + ms(delay_s / 2) + " = " +
                ms(t.median + setup_tls12 + delay_s / 2) + " (with TLS 1.3, 2 round trips of set-up: " +
                ms(t.median + setup_tls13 + delay_s / 2) + "); set-up is then " + ms(setup_tls12) + " of it");
    if (failures > 0) {
        report.line("FAILURES: " + std::to_string(failures) + " (last: " + failure_text + ")");
        for (const std::string& line : stamps->tail(30))
            std::cerr << line << "\n";
    }
    report.finish(out);
    return failures == 0 && static_cast<int>(samples.size()) == signal_count ? 0 : 1;
}

} // namespace
} // namespace pellomar::bench

int main(int argc, char** argv) {
    pellomar::bench::run_and_exit(&pellomar::bench::run, argc, argv);
}
