// Idle cost of the running window: armed, the signal site connected and answering the same signal, no new
// signals. CPU share of one core and resident memory of the window's process over the measurement period.
//
// The fakes (signal site, margin exchange with candles for the chart) run in a child process, so that the
// figures of this process are the window's alone. After the idle period an optional probe measures what
// one HTTPS request costs the client here (full certificate bundle, TLS handshake) against what one
// loopback HTTP request costs, to estimate the idle CPU against the real sites.
//
//   bench_idle_window [--seconds 600] [--warmup 20] [--sample 10] [--charts 1] [--chart-speedup 1] [--tls-probe 1]
//                     [--out results.txt]
//
// --chart-speedup N runs the window's own clock N times faster, so the chart is downloaded and redrawn every
// 30/N s: a diagnostic for memory that grows per redraw, not a figure of normal idle.

#include "bench_accounts.hpp"
#include "bench_support.hpp"
#include "bench_window.hpp"
#include "common/clock.hpp"
#include "common/http.hpp"
#include "desktop/app.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_margin_exchange.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_peer.hpp"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTimer>

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pellomar::bench {
namespace {

// Request counts of the fakes: per "METHOD path" line, and the site's polls.
json count_requests(const testing::FakeMarginExchange& exchange, const testing::FakeHttpServer& site) {
    json counts = json::object();
    for (const std::string& line : exchange.request_lines())
        counts[line] = counts.value(line, 0) + 1;
    counts["site"] = site.requests().size();
    return counts;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// The fakes in a child process. The parent writes "S" on the control pipe when the measured period starts
// and closes it when it ends; the child then answers with the request counts at both moments.
class FakesProcess {
public:
    explicit FakesProcess(long long signal_at_ms) {
        int ports[2], control[2], result[2];
        if (::pipe(ports) != 0 || ::pipe(control) != 0 || ::pipe(result) != 0) throw std::runtime_error("pipe");
        _pid = ::fork();
        if (_pid < 0) throw std::runtime_error("fork");
        if (_pid == 0) {
            ::close(ports[0]);
            ::close(control[1]);
            ::close(result[0]);
            int status = 0;
            try {
                testing::FakeMarginExchange exchange(system_clock());
                prepare_account(exchange);
                return_to_flat(exchange);
                const json candles = candles_around(PRICE);
                exchange.http().on("GET", "/api/v3/klines", [candles](const testing::RecordedRequest&) {
                    return testing::FakeResponse::json_body(candles);
                });
                testing::FakeHttpServer site;
                site.on_json("GET", "/api/latest", signal_payload("buy", signal_at_ms));
                write_all(ports[1], std::to_string(exchange.http().port()) + " " + std::to_string(site.port()) + "\n");
                ::close(ports[1]);
                json at_start = json::object();
                char c = 0;
                while (::read(control[0], &c, 1) > 0)
                    if (c == 'S') at_start = count_requests(exchange, site);
                write_all(result[1], json{{"start", at_start}, {"end", count_requests(exchange, site)}}.dump());
            } catch (const std::exception& e) {
                std::cerr << "fakes failed: " << e.what() << "\n";
                status = 1;
            }
            std::fflush(nullptr);
            std::_Exit(status);
        }
        ::close(ports[1]);
        ::close(control[0]);
        ::close(result[1]);
        _control = control[1];
        _result = result[0];
        std::istringstream in(read_all(ports[0]));
        ::close(ports[0]);
        if (!(in >> exchange_port >> site_port)) throw std::runtime_error("the fakes did not start");
    }

    void mark_start() { write_all(_control, "S"); }

    // Ends the child and returns its counts.
    json finish() {
        ::close(_control);
        const std::string text = read_all(_result);
        ::close(_result);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        return json::parse(text.empty() ? "{}" : text);
    }

    int exchange_port = 0;
    int site_port = 0;

private:
    pid_t _pid = -1;
    int _control = -1;
    int _result = -1;
};

std::size_t file_lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

double thread_cpu_s() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// CPU time of this thread for one http_send, median over `rounds`.
double request_cpu_s(const HttpRequest& request, int rounds) {
    std::vector<double> costs;
    for (int i = 0; i < rounds; ++i) {
        const double before = thread_cpu_s();
        const HttpResponse answer = http_send(request);
        costs.push_back(thread_cpu_s() - before);
        if (answer.status != 200) throw std::runtime_error("probe answer " + std::to_string(answer.status));
    }
    return summarize(costs).median;
}

struct TlsProbe {
    double https_s = 0.0;     // with the system's whole bundle, as against the real sites
    double https_own_s = 0.0; // with only the local server's authority: the handshake without the bundle
    double http_s = 0.0;
};

// One poll-sized answer over HTTPS with the system's whole certificate bundle (plus the throw-away
// authority of the local server) against the same over plain loopback HTTP.
TlsProbe probe_tls(int rounds) {
    const std::string body = signal_payload("buy", epoch_ms_now()).dump();
    testing::TestCertificates certs({"127.0.0.1"});
    const std::filesystem::path bundle = certs.dir() / "bundle.pem";
    {
        std::ofstream out(bundle, std::ios::binary);
        std::ifstream system_bundle("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
        std::ifstream own(certs.ca_file(), std::ios::binary);
        out << system_bundle.rdbuf() << "\n" << own.rdbuf();
    }
    httplib::SSLServer tls(certs.cert_file().c_str(), certs.key_file().c_str());
    if (!tls.is_valid()) throw std::runtime_error("TLS probe server could not load its certificate");
    tls.Get("/api/latest",
            [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    const int tls_port = tls.bind_to_any_port("127.0.0.1");
    std::thread tls_thread([&] { tls.listen_after_bind(); });
    testing::FakeHttpServer plain;
    plain.on("GET", "/api/latest", [&](const testing::RecordedRequest&) {
        return testing::FakeResponse{200, body, "application/json", {}, 0.0};
    });
    while (!tls.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    TlsProbe probe;
    HttpRequest request;
    request.timeout_s = 8.0;
    request.url = "https://127.0.0.1:" + std::to_string(tls_port) + "/api/latest?nocache=1";
    request.ca_file = bundle.string();
    try {
        probe.https_s = request_cpu_s(request, rounds);
        request.ca_file = certs.ca_file();
        probe.https_own_s = request_cpu_s(request, rounds);
        request.url = plain.base_url() + "/api/latest?nocache=1";
        request.ca_file.clear();
        probe.http_s = request_cpu_s(request, rounds);
    } catch (...) {
        tls.stop();
        tls_thread.join();
        throw;
    }
    tls.stop();
    tls_thread.join();
    return probe;
}

// A wall clock that runs `speed` times faster than the system clock from the moment it is made.
class FastClock final : public Clock {
public:
    explicit FastClock(double speed) : _speed(speed), _origin(system_clock()->now()) {}
    double now() const override { return _origin + (system_clock()->now() - _origin) * _speed; }
    UtcTime now_utc() const override { return utc_from_epoch(now()); }
    void sleep(double seconds) override { system_clock()->sleep(seconds / _speed); }

private:
    double _speed;
    double _origin;
};

std::string fixed_text(double value, int decimals) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << value;
    return out.str();
}

int run(int argc, char** argv) {
    const Options options(argc, argv);
    const double seconds = options.number("seconds", 600);
    const double warmup = options.number("warmup", 20);
    const double sample_every = options.number("sample", 10);
    const bool tls_probe = options.number("tls-probe", 1) != 0;
    const bool charts = options.number("charts", 1) != 0;
    const double chart_speedup = options.number("chart-speedup", 1);
    const std::string out = options.text("out", "");

    // Before any thread: the child gets a copy of a single-threaded process.
    const long long signal_at_ms = epoch_ms_now() - 60'000;
    FakesProcess fakes(signal_at_ms);

    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication qt(qt_argc, qt_argv);

    ScratchDir home("home");
    ScratchDir logs("logs");
    Endpoints endpoints;
    endpoints.exchange_base_url = "http://127.0.0.1:" + std::to_string(fakes.exchange_port);
    endpoints.site_base_url = "http://127.0.0.1:" + std::to_string(fakes.site_port);
    endpoints.credentials = std::make_shared<testing::MemoryCredentialStore>();
    endpoints.home = home.path();
    endpoints.log_dir = logs.path();
    endpoints.charts_enabled = charts;
    if (chart_speedup != 1) endpoints.clock = std::make_shared<FastClock>(chart_speedup);
    endpoints.show_error = [](QWidget*, const std::string& title, const std::string& text) {
        std::cerr << "error box: " << title << ": " << text << "\n";
    };
    endpoints.report = [](const std::string& text) { std::cerr << "window reported: " << text << "\n"; };
    const std::filesystem::path log_file = logs.path() / "PellomarRundel.log";

    const ProcessSample before_window = sample_process();
    App app(endpoints);
    app.show();
    start_trading_with_bench_form(app);

    ProcessSample start, end;
    std::size_t start_file_lines = 0, end_file_lines = 0;
    int start_view_lines = 0, end_view_lines = 0;
    std::vector<ProcessSample> samples;
    bool connected_throughout = true;

    QTimer sampler;
    sampler.setInterval(static_cast<int>(sample_every * 1000));
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        samples.push_back(sample_process());
        connected_throughout = connected_throughout && app._site_connected();
    });
    QTimer::singleShot(static_cast<int>(warmup * 1000), [&] {
        fakes.mark_start();
        start_file_lines = file_lines(log_file);
        start_view_lines = testing::ui<QPlainTextEdit>(app, "txt_log")->document()->blockCount();
        connected_throughout = app._site_connected();
        start = sample_process();
        samples.push_back(start);
        sampler.start();
        QTimer::singleShot(static_cast<int>(seconds * 1000), [&] {
            end = sample_process();
            samples.push_back(end);
            end_file_lines = file_lines(log_file);
            end_view_lines = testing::ui<QPlainTextEdit>(app, "txt_log")->document()->blockCount();
            connected_throughout = connected_throughout && app._site_connected();
            sampler.stop();
            QCoreApplication::quit();
        });
    });
    qt.exec();
    const json counts = fakes.finish();
    app.on_close();

    const double wall = seconds_between(start.at, end.at);
    const double cpu = end.cpu_s - start.cpu_s;
    const double cpu_pct = 100.0 * cpu / wall;
    long rss_min = start.rss_kib, rss_max = start.rss_kib;
    for (const ProcessSample& s : samples) {
        rss_min = std::min(rss_min, s.rss_kib);
        rss_max = std::max(rss_max, s.rss_kib);
    }
    // The kernel folds per-thread RSS counters into VmHWM lazily, so a sample can lie above it.
    const long peak_kib = std::max(end.hwm_kib, rss_max);
    // Requests the window made during the measured period, from the fakes' own counts.
    double requests = 0;
    std::string per_route;
    if (counts.contains("end")) {
        for (const auto& [route, n] : counts["end"].items()) {
            const double during = n.get<double>() - counts["start"].value(route, 0.0);
            requests += during;
            if (during > 0) per_route += (per_route.empty() ? "" : ", ") + route + " " + fixed_text(during, 0);
        }
    }
    const double per_minute = requests / wall * 60.0;

    Report report;
    report.line("# Idle cost of the running window (bench_idle_window)");
    report.line("machine: " + describe(machine_info()));
    report.line("setup: whole window offscreen (shown, " +
                std::string(qt_charts_built() && charts ? "chart on, Qt Charts" : "chart off") +
                (chart_speedup != 1 ? ", window clock x" + fixed_text(chart_speedup, 0) + " (diagnostic)" : "") +
                "), armed, site answering the same signal, flat account; fakes in a child process; warm-up " +
                fixed_text(warmup, 0) + " s, then measured " + fixed_text(wall, 1) + " s");
    report.line("CPU (user+system, share of one core): " + fixed_text(cpu, 3) + " s over " + fixed_text(wall, 1) +
                " s = " + fixed_text(cpu_pct, 3) + " % (target < 0.3 %: " + (cpu_pct < 0.3 ? "met" : "NOT met") + ")");
    const double main_cpu = end.main_cpu_s - start.main_cpu_s;
    report.line("  of which the window's thread (refresh every 120 ms, painting): " + fixed_text(main_cpu, 3) +
                " s = " + fixed_text(100.0 * main_cpu / wall, 3) + " %; worker threads (poller, engine, downloads): " +
                fixed_text(cpu - main_cpu, 3) + " s = " + fixed_text(100.0 * (cpu - main_cpu) / wall, 3) + " %");
    report.line("RSS: before the window " + std::to_string(before_window.rss_kib / 1024) + " MiB; start " +
                fixed_text(start.rss_kib / 1024.0, 1) + " MiB, end " + fixed_text(end.rss_kib / 1024.0, 1) +
                " MiB, min/max over " + std::to_string(samples.size()) + " samples " + fixed_text(rss_min / 1024.0, 1) +
                "/" + fixed_text(rss_max / 1024.0, 1) + " MiB, peak (VmHWM or highest sample) " +
                fixed_text(peak_kib / 1024.0, 1) +
                " MiB (target < 100 MB: " + (peak_kib * 1024.0 < 100e6 ? "met" : "NOT met") + ")");
    report.line("RSS change over the period: " + std::to_string(end.rss_kib - start.rss_kib) +
                " KiB; log lines added: " + std::to_string(end_file_lines - start_file_lines) + " in the file, " +
                std::to_string(end_view_lines - start_view_lines) + " in the view; threads " +
                std::to_string(start.threads) + " -> " + std::to_string(end.threads));
    // Growth that keeps going shows as a steady slope; allocator noise does not.
    if (samples.size() >= 3) {
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const ProcessSample& p : samples) {
            const double x = seconds_between(start.at, p.at) / 60.0;
            const double y = static_cast<double>(p.rss_kib);
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        const double k = static_cast<double>(samples.size());
        const double slope = (k * sxy - sx * sy) / (k * sxx - sx * sx);
        std::string trend;
        for (std::size_t i = 0; i < 7; ++i) {
            const ProcessSample& p = samples[i * (samples.size() - 1) / 6];
            trend += (trend.empty() ? "" : ", ") + fixed_text(seconds_between(start.at, p.at), 0) + " s " +
                     fixed_text(p.rss_kib / 1024.0, 1) + " MiB/" + std::to_string(p.threads) + " thr";
        }
        const ProcessSample& middle = samples[samples.size() / 2];
        report.line("RSS trend: change in the first half " + std::to_string(middle.rss_kib - start.rss_kib) +
                    " KiB, in the second half " + std::to_string(end.rss_kib - middle.rss_kib) +
                    " KiB; least-squares slope " + fixed_text(slope, 1) + " KiB/min; " + trend);
    }
    report.line("site connected at every sample: " + std::string(connected_throughout ? "yes" : "NO"));
    report.line("requests during the period: " + fixed_text(requests, 0) + " (" + fixed_text(per_minute, 1) +
                " per minute): " + per_route);
    if (tls_probe) {
        try {
            const TlsProbe probe = probe_tls(30);
            const double extra_pct = 100.0 * (requests / wall) * (probe.https_s - probe.http_s);
            report.line("client CPU per request (median of 30, this thread): HTTPS with the system bundle " +
                        fixed_text(probe.https_s * 1000, 2) + " ms, HTTPS with one authority " +
                        fixed_text(probe.https_own_s * 1000, 2) + " ms, loopback HTTP " +
                        fixed_text(probe.http_s * 1000, 2) + " ms");
            report.line("estimate against the real HTTPS sites: " + fixed_text(cpu_pct, 3) + " % + " +
                        fixed_text(requests / wall, 2) + " requests/s x " +
                        fixed_text((probe.https_s - probe.http_s) * 1000, 2) +
                        " ms = " + fixed_text(cpu_pct + extra_pct, 2) + " % of one core");
        } catch (const std::exception& e) {
            // The idle figures stand without it (no system certificate bundle, for one).
            report.line(std::string("TLS probe failed: ") + e.what());
        }
    }
    report.finish(out);
    return connected_throughout && wall > 0 ? 0 : 1;
}

} // namespace
} // namespace pellomar::bench

int main(int argc, char** argv) {
    pellomar::bench::run_and_exit(&pellomar::bench::run, argc, argv);
}
