// Signal-to-order latency of the running window: from the moment the signal site starts serving a new
// buy or sell signal to the moment the exchange receives the market order that opens the position.
//
// The whole window runs (offscreen), with its own poller and engine on the system clock, against a
// loopback signal site and the fake margin exchange behind a stamping proxy. Every signal starts from a
// flat account and alternates between buy and sell; the moment of publishing is drawn at random so that
// it falls anywhere in the poll cycle.
//
//   bench_signal_latency [--signals 100] [--seed 1] [--out results.txt]

#include "bench_accounts.hpp"
#include "bench_support.hpp"
#include "bench_window.hpp"
#include "common/clock.hpp"
#include "desktop/app.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_margin_exchange.hpp"
#include "support/memory_credential_store.hpp"

#include <QApplication>
#include <QMetaObject>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace pellomar::bench {
namespace {

// The requests of the trade whose opening order is hits[open]: the engine thread makes a trade's requests
// one after another and nothing else in between. A trade starts with its ticker request, preceded only by
// a time sync and the borrowing limits when those are due; a monitor pass before it ends with an account
// request, so walking back stops there.
std::vector<Hit> trade_requests(const std::vector<Hit>& hits, std::size_t from, std::size_t open,
                                std::size_t protective) {
    std::size_t start = open;
    while (start > from && !hits[start].is("GET", "/api/v3/ticker/price"))
        --start;
    while (start > from &&
           (hits[start - 1].is("GET", "/api/v3/time") || hits[start - 1].is("GET", "/sapi/v1/margin/maxBorrowable")))
        --start;
    // The window's chart downloads go to the same exchange from a thread of their own.
    std::vector<Hit> trade;
    for (std::size_t i = start; i <= protective; ++i)
        if (!hits[i].is("GET", "/api/v3/klines")) trade.push_back(hits[i]);
    return trade;
}

void print_log_tail(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    const std::size_t from = lines.size() > 30 ? lines.size() - 30 : 0;
    std::cerr << "--- last lines of the window's log\n";
    for (std::size_t i = from; i < lines.size(); ++i)
        std::cerr << lines[i] << "\n";
}

int run(int argc, char** argv) {
    const Options options(argc, argv);
    const int signal_count = static_cast<int>(options.number("signals", 100));
    const unsigned seed = static_cast<unsigned>(options.number("seed", 1));
    const std::string out = options.text("out", "");

    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication qt(qt_argc, qt_argv);

    testing::FakeMarginExchange exchange(system_clock());
    prepare_account(exchange);
    return_to_flat(exchange);
    exchange.http().on("GET", "/api/v3/klines", [](const testing::RecordedRequest&) {
        return testing::FakeResponse::json_body(candles_around(PRICE));
    });
    TimingProxy proxy(exchange.http().port());

    // Until the first measured signal the site serves an old hold, which the armed engine ignores.
    SiteBoard board(signal_payload("hold", epoch_ms_now() - 60'000));
    testing::FakeHttpServer site;
    site.on("GET", "/api/latest", [&board](const testing::RecordedRequest&) { return board.serve(); });

    ScratchDir home("home");
    ScratchDir logs("logs");
    Endpoints endpoints;
    endpoints.exchange_base_url = proxy.base_url();
    endpoints.site_base_url = site.base_url();
    endpoints.credentials = std::make_shared<testing::MemoryCredentialStore>();
    endpoints.home = home.path();
    endpoints.log_dir = logs.path();
    endpoints.show_error = [](QWidget*, const std::string& title, const std::string& text) {
        std::cerr << "error box: " << title << ": " << text << "\n";
    };
    endpoints.report = [](const std::string& text) { std::cerr << "window reported: " << text << "\n"; };

    App app(endpoints);
    app.show();
    start_trading_with_bench_form(app);

    struct Sample {
        double total = 0, poll_wait = 0, after_poll = 0;
        std::size_t requests = 0, before_open = 0, connections = 0;
        std::vector<Hit> trade;
    };
    std::vector<Sample> samples;
    int failures = 0;
    std::string failure_text;

    std::thread driver([&] {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> pause(0.2, 1.4);
        // Warm-up: site connected, first monitor pass and time sync behind us.
        const Instant warm_until = Steady::now() + std::chrono::seconds(4);
        while (Steady::now() < warm_until || !app._site_connected())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));

        for (int i = 0; i < signal_count && failures < 3; ++i) {
            const bool buy = i % 2 == 0;
            return_to_flat(exchange);
            std::this_thread::sleep_for(std::chrono::duration<double>(pause(random)));
            const std::size_t from = proxy.count();
            const Instant published = board.publish(signal_payload(buy ? "buy" : "sell", epoch_ms_now()));
            const auto open = proxy.wait_for(from, is_market_order, 10.0);
            const auto protective = open ? proxy.wait_for(*open, is_protective_order, 10.0) : std::nullopt;
            if (!open || !protective) {
                ++failures;
                failure_text =
                    "signal " + std::to_string(i) + ": no " + (open ? "protective" : "opening") + " order within 10 s";
                continue;
            }
            const std::vector<Hit> hits = proxy.hits();
            if (hits[*open].param("side") != (buy ? "BUY" : "SELL")) {
                ++failures;
                failure_text = "signal " + std::to_string(i) + ": opening order on the wrong side";
                continue;
            }
            const std::vector<Hit> trade = trade_requests(hits, from, *open, *protective);
            const Instant served = board.served().value_or(published);
            const auto opening = std::find_if(trade.begin(), trade.end(), is_market_order);
            const auto before_open = static_cast<std::size_t>(opening - trade.begin()) + 1;
            samples.push_back(Sample{seconds_between(published, hits[*open].at), seconds_between(published, served),
                                     seconds_between(served, hits[*open].at), trade.size(), before_open,
                                     distinct_connections(trade), trade});
            // Let the trade's last answer go out before the account is reset under it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        QMetaObject::invokeMethod(
            &qt, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    qt.exec();
    driver.join();
    app.on_close();

    Report report;
    report.line("# Signal-to-order latency (bench_signal_latency)");
    report.line("machine: " + describe(machine_info()));
    report.line("setup: whole window offscreen, system clock, loopback site and fake exchange; poll 1.2 s, "
                "engine pause 0.2 s; start flat, alternate BUY/SELL; seed " +
                std::to_string(seed));
    std::vector<double> total, poll_wait, after_poll;
    std::vector<double> requests, before_open, connections;
    std::vector<std::vector<Hit>> trades;
    for (const Sample& s : samples) {
        trades.push_back(s.trade);
        before_open.push_back(static_cast<double>(s.before_open));
        total.push_back(s.total);
        poll_wait.push_back(s.poll_wait);
        after_poll.push_back(s.after_poll);
        requests.push_back(static_cast<double>(s.requests));
        connections.push_back(static_cast<double>(s.connections));
    }
    const Summary t = summarize(total);
    report.line("signal served -> opening order at exchange: " + format_summary_ms(t));
    report.line("  of which waiting for the next poll:       " + format_summary_ms(summarize(poll_wait)));
    report.line("  of which poll answer -> opening order:    " + format_summary_ms(summarize(after_poll)));
    const Summary r = summarize(requests);
    const Summary b = summarize(before_open);
    const Summary c = summarize(connections);
    report.line("exchange requests per trade (first request .. protective order): min " + std::to_string(int(r.min)) +
                ", median " + std::to_string(int(r.median)) + ", max " + std::to_string(int(r.max)) +
                "; up to the opening order: median " + std::to_string(int(b.median)));
    report.line("TCP connections per trade (distinct client ports): min " + std::to_string(int(c.min)) + ", median " +
                std::to_string(int(c.median)) + ", max " + std::to_string(int(c.max)));
    for (const std::string& line : sequence_lines(trades))
        report.line("  " + line);
    report.line("target median < 800 ms: " + std::string(t.n > 0 && t.median < 0.8 ? "met" : "NOT met") +
                "; target p95 < 1500 ms: " + std::string(t.n > 0 && t.p95 < 1.5 ? "met" : "NOT met"));
    if (failures > 0) {
        report.line("FAILURES: " + std::to_string(failures) + " (last: " + failure_text + ")");
        print_log_tail(logs.path() / "PellomarRundel.log");
    }
    report.finish(out);
    return failures == 0 && static_cast<int>(samples.size()) == signal_count ? 0 : 1;
}

} // namespace
} // namespace pellomar::bench

int main(int argc, char** argv) {
    pellomar::bench::run_and_exit(&pellomar::bench::run, argc, argv);
}
