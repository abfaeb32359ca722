// What TLS costs per request, with the trusted store parsed per request ("before") and parsed once per
// process and shared ("after"), side by side in one run.
//
// 1. Client CPU per HTTPS request: exchange ticker requests made on this thread against a TLS loopback
//    server, CPU time of this thread per request, the two modes interleaved request by request.
// 2. Signal to order over TLS: the poller and the engine (as the window wires them, without the window)
//    against a TLS signal site and a TLS front of the fake margin exchange; signals alternate between the
//    two modes, and the time from publishing to the opening order is split into its parts.
//
// The trust store is the size of the system's: the system's bundle plus the throw-away authority of the
// loopback servers, handed to every request as its authority file.
//
//   bench_tls_cost [--requests 60] [--signals 40] [--seed 3] [--out results.txt]

#include "bench_accounts.hpp"
#include "bench_support.hpp"
#include "common/clock.hpp"
#include "common/http.hpp"
#include "engine/trader_engine.hpp"
#include "exchange/binance_margin.hpp"
#include "signal/signal_poller.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_margin_exchange.hpp"
#include "support/smtp_peer.hpp"

#include <sys/resource.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace pellomar::bench {
namespace {

// run() throws when this file can't be opened, so the benchmark only works on a system that keeps
// its bundle here.
constexpr const char* SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// User plus system time of the calling thread alone, so work done by other threads of the process,
// such as a loopback server's, stays out of the figure. Only the difference between two calls on
// the same thread means anything.
double thread_cpu_s() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

std::size_t count_certificates(const std::string& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    // With start position 0, rfind can only match at the beginning of the line, so this is a
    // prefix test. A file that can't be opened counts as 0.
    for (std::string line; std::getline(in, line);)
        n += line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0 ? 1 : 0;
    return n;
}

// Returns the bare number, so the caller or the table header supplies the unit: 0.01234 s with two
// decimals gives "12.34".
std::string ms(double seconds, int decimals = 1) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << seconds * 1000;
    return out.str();
}

// The cells follow the header of the second table: before median, before p95, after median, after
// p95.
std::string row(const std::string& label, const Summary& before, const Summary& after) {
    return "| " + label + " | " + ms(before.median, 2) + " | " + ms(before.p95, 2) + " | " + ms(after.median, 2) +
           " | " + ms(after.p95, 2) + " |";
}

int run(int argc, char** argv) {
    const Options options(argc, argv);
    const int request_count = static_cast<int>(options.number("requests", 60));
    const int signal_count = static_cast<int>(options.number("signals", 40));
    const unsigned seed = static_cast<unsigned>(options.number("seed", 3));
    const std::string out = options.text("out", "");

    testing::TestCertificates certs({"localhost", "127.0.0.1"});
    const std::string bundle = (certs.dir() / "bundle.pem").string();
    {
        // The enclosing block closes the output stream, and so flushes the bundle to disk, before
        // the certificates are counted or a client loads the file.
        std::ifstream system_bundle(SYSTEM_BUNDLE, std::ios::binary);
        // The cost of parsing depends on the size of the store, so a run without the system's
        // certificates would measure something else.
        if (!system_bundle) throw std::runtime_error(std::string("no system bundle at ") + SYSTEM_BUNDLE);
        std::ifstream own(certs.ca_file(), std::ios::binary);
        std::ofstream joined(bundle, std::ios::binary);
        // The newline keeps the test authority's first line from being glued to the system
        // bundle's last line if that one ends without a newline.
        joined << system_bundle.rdbuf() << "\n" << own.rdbuf();
    }
    const testing::TlsIdentity identity{certs.cert_file(), certs.key_file()};

    // The exchange: the fake behind the stamping proxy, behind a TLS front that forwards every request.
    testing::FakeMarginExchange exchange(system_clock());
    prepare_account(exchange);
    return_to_flat(exchange);
    TimingProxy proxy(exchange.http().port());
    testing::FakeHttpServer front(identity);
    // The handler holds the proxy by reference, which works because the proxy is declared first
    // and therefore destroyed after the front. The forwarding hop is plain HTTP, so it adds to the
    // latency in both modes alike but no second TLS handshake.
    front.on_default([&proxy](const testing::RecordedRequest& r) {
        HttpRequest forward;
        forward.method = r.method;
        // The question mark is added only for a non-empty query, so a path without parameters
        // reaches the proxy unchanged.
        forward.url = proxy.base_url() + r.path + (r.query.empty() ? "" : "?" + r.query);
        for (const auto& [name, value] : r.headers)
            if (name == "X-MBX-APIKEY") forward.headers.emplace_back(name, value);
        const HttpResponse answer = http_send(forward);
        return testing::FakeResponse{static_cast<int>(answer.status), answer.body, "application/json", {}, 0.0};
    });

    Report report;
    report.line("# TLS cost per request (bench_tls_cost)");
    report.line("machine: " + describe(machine_info()));
    report.line("trust store: " + std::to_string(count_certificates(bundle)) +
                " certificates (system bundle + test CA), passed to every request as its authority file");

    // 1. Client CPU per request, on this thread.
    {
        BinanceMarginClient client(API_KEY, API_SECRET, nullptr,
                                   ExchangeEndpoint{front.base_url("localhost"), system_clock(), 1.0, bundle});
        std::vector<double> before, after;
        // Even passes parse the store, odd passes share it, so a drift in machine load touches
        // both modes alike. With 60 requests there are 122 passes: 0 and 1 are dropped, and 2 to
        // 121 give 60 samples per mode.
        for (int i = 0; i < 2 * request_count + 2; ++i) {
            const bool reuse = i % 2 == 1;
            // Switched before the CPU reading, so the cost of the switch itself isn't counted.
            http_reuse_trust_store(reuse);
            const double cpu = thread_cpu_s();
            client.ticker_price("BTCUSDC");
            if (i >= 2) (reuse ? after : before).push_back(thread_cpu_s() - cpu); // the first of each warms up
        }
        // The reference goes straight to the fake exchange, past the TLS front and the proxy.
        HttpRequest plain;
        plain.url = exchange.http().base_url() + "/api/v3/ticker/price?symbol=BTCUSDC";
        std::vector<double> http;
        for (int i = 0; i < request_count; ++i) {
            const double cpu = thread_cpu_s();
            http_send(plain);
            http.push_back(thread_cpu_s() - cpu);
        }
        const Summary b = summarize(before);
        const Summary a = summarize(after);
        report.line();
        report.line("## Client CPU per request (this thread, " + std::to_string(request_count) + " each, interleaved)");
        report.line("| request | median | p95 | min | max |");
        report.line("|---|---|---|---|---|");
        const auto cpu_row = [&](const std::string& label, const Summary& s) {
            report.line("| " + label + " | " + ms(s.median, 2) + " ms | " + ms(s.p95, 2) + " ms | " + ms(s.min, 2) +
                        " | " + ms(s.max, 2) + " |");
        };
        cpu_row("HTTPS, store parsed per request (before)", b);
        cpu_row("HTTPS, store parsed once and shared (after)", a);
        cpu_row("plain HTTP on loopback (reference)", summarize(http));
        // The verdict is only text in the report; a missed target doesn't change the exit code.
        report.line("target: under 5 ms of CPU per HTTPS request: " +
                    std::string(a.median < 0.005 ? "met" : "NOT met") + " (after, median)");
    }

    // 2. Signal to order over TLS.
    SiteBoard board(signal_payload("hold", epoch_ms_now() - 60'000));
    testing::FakeHttpServer site(identity);
    site.on("GET", "/api/latest", [&board](const testing::RecordedRequest&) { return board.serve(); });

    const RuntimeSettings settings = trade_settings();

    auto queue = std::make_shared<SignalQueue>();
    PollerOptions poller_options;
    poller_options.ca_file = bundle;
    // The poller's payloads go onto the same queue the engine is given below, which is the only
    // link from site to trade.
    auto poller = std::make_shared<SignalPoller>(
        site.base_url("localhost"), [](const std::string&) {}, [queue](const json& p) { queue->push(p); }, 1.2, 5.0,
        poller_options);
    EngineOptions engine_options;
    engine_options.exchange = ExchangeEndpoint{front.base_url("localhost"), system_clock(), 1.0, bundle};
    engine_options.clock = system_clock();
    // The engine's getter holds the poller weakly, so it doesn't keep it alive; once the poller is
    // gone, lock() gives null and the site counts as not connected.
    std::weak_ptr<SignalPoller> weak_poller = poller;
    auto engine = std::make_shared<TraderEngine>([settings] { return settings; }, [](const std::string&) {}, queue,
                                                 [weak_poller] {
                                                     const auto p = weak_poller.lock();
                                                     return p && p->is_connected();
                                                 },
                                                 engine_options);
    poller->start();
    engine->start();
    engine->enable_trading(true);

    // total is the sum of poll_wait and after_poll; trade_to_open runs from the trade's ticker
    // request to its opening order.
    struct Sample {
        bool reuse = false;
        double total = 0, poll_wait = 0, after_poll = 0, trade_to_open = 0;
    };
    std::vector<Sample> samples;
    int failures = 0;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> pause(0.2, 1.4);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // Each failed signal can use up one or two 10 s waits, so the loop gives up after the third.
    for (int i = 0; i < signal_count && failures < 3; ++i) {
        // Mode changes every signal and side every second one: 0 is buy/before, 1 buy/after, 2
        // sell/before, 3 sell/after. If both used i % 2, each mode would only ever trade one side.
        const bool reuse = i % 2 == 1;
        http_reuse_trust_store(reuse);
        return_to_flat(exchange);
        std::this_thread::sleep_for(std::chrono::duration<double>(pause(random)));
        // Taken before publishing, so the search skips earlier trades' orders and can't miss this
        // one.
        const std::size_t from = proxy.count();
        const Instant published = board.publish(signal_payload(i % 4 < 2 ? "buy" : "sell", epoch_ms_now()));
        const auto open = proxy.wait_for(from, is_market_order, 10.0);
        // The protective order isn't timed here, but waiting for it keeps the next pass from
        // flattening the account in mid-trade.
        const auto protective = open ? proxy.wait_for(*open, is_protective_order, 10.0) : std::nullopt;
        if (!open || !protective) {
            ++failures;
            continue;
        }
        const std::vector<Hit> hits = proxy.hits();
        // Walks back from the opening order to the nearest ticker request. With the order at 21
        // and the ticker at 14, start ends at 14 and the span covers 8 requests. If there is no
        // ticker, it stops at from.
        std::size_t start = *open;
        while (start > from && !hits[start].is("GET", "/api/v3/ticker/price"))
            --start;
        // Without a recorded serving time the poll wait becomes 0 and the whole latency falls into
        // after_poll.
        const Instant served = board.served().value_or(published);
        samples.push_back(Sample{reuse, seconds_between(published, hits[*open].at), seconds_between(published, served),
                                 seconds_between(served, hits[*open].at),
                                 seconds_between(hits[start].at, hits[*open].at)});
        // The order was stamped on arrival, so its answer may still be under way when the next
        // pass resets the account.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Both are stopped while the servers and the proxy they talk to still exist.
    engine->stop();
    poller->stop();
    // The loop leaves the switch in the last signal's mode, which may be parsing per request.
    http_reuse_trust_store(true);

    // Index 0 holds the "before" samples and index 1 the "after" ones, the order in which row()
    // takes them.
    std::vector<double> total[2], poll_wait[2], after_poll[2], trade_to_open[2];
    for (const Sample& s : samples) {
        const int m = s.reuse ? 1 : 0;
        total[m].push_back(s.total);
        poll_wait[m].push_back(s.poll_wait);
        after_poll[m].push_back(s.after_poll);
        trade_to_open[m].push_back(s.trade_to_open);
    }
    report.line();
    // Counts the signals actually measured, which is fewer than requested after failures.
    report.line("## Signal to order over TLS (" + std::to_string(samples.size()) +
                " signals, modes alternating; seed " + std::to_string(seed) + ")");
    report.line("| part (ms) | before median | before p95 | after median | after p95 |");
    report.line("|---|---|---|---|---|");
    report.line(row("published -> opening order", summarize(total[0]), summarize(total[1])));
    report.line(row("  waiting for the next poll", summarize(poll_wait[0]), summarize(poll_wait[1])));
    report.line(row("  poll answer -> opening order", summarize(after_poll[0]), summarize(after_poll[1])));
    report.line(row("    of which the trade's requests (ticker -> opening order, 8 requests)",
                    summarize(trade_to_open[0]), summarize(trade_to_open[1])));
    if (failures > 0) report.line("FAILURES: " + std::to_string(failures));
    report.finish(out);
    return failures == 0 ? 0 : 1;
}

} // namespace
} // namespace pellomar::bench

int main(int argc, char** argv) {
    pellomar::bench::run_and_exit(&pellomar::bench::run, argc, argv);
}
