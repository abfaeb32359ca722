#pragma once

#include "common/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace pellomar::bench {

using Steady = std::chrono::steady_clock;
using Instant = Steady::time_point;

inline double seconds_between(Instant from, Instant to) {
    return std::chrono::duration<double>(to - from).count();
}

// One request as it reached the proxy, stamped on arrival (before any delay).
struct Hit {
    Instant at;
    std::string method;
    std::string path;
    std::string query;
    std::string remote_addr;
    int remote_port = -1;

    // The value of the first query parameter `key` (not decoded); empty when absent.
    std::string param(const std::string& key) const;
    bool is(const std::string& method_, const std::string& path_) const { return method == method_ && path == path_; }
};

// A loopback HTTP server in front of another loopback server: it stamps every request on arrival,
// forwards it unchanged (raw target, API key header) and answers no earlier than `delay_s` after the
// arrival, which stands in for the round trip to a distant server. Remote ports are kept so that the
// number of TCP connections can be told from the number of requests.
class TimingProxy {
public:
    TimingProxy(int target_port, double delay_s = 0.0);
    ~TimingProxy();
    TimingProxy(const TimingProxy&) = delete;
    TimingProxy& operator=(const TimingProxy&) = delete;

    std::string base_url() const;
    int port() const { return _port; }

    std::vector<Hit> hits() const;
    std::size_t count() const;
    // Index of the first hit at or after `from` that `match` accepts, waiting up to `timeout_s` for it.
    std::optional<std::size_t> wait_for(std::size_t from, const std::function<bool(const Hit&)>& match,
                                        double timeout_s) const;

private:
    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    int _port = 0;
    int _target_port = 0;
    double _delay_s = 0.0;
    mutable std::mutex _mutex;
    mutable std::condition_variable _arrived;
    std::vector<Hit> _hits;
};

// Hits between two instants (inclusive), in arrival order.
std::vector<Hit> hits_between(const std::vector<Hit>& hits, Instant from, Instant to);
// How many distinct client endpoints (address and port) sent the hits: one per TCP connection.
std::size_t distinct_connections(const std::vector<Hit>& hits);
// "METHOD path" lines joined by ", ".
std::string describe(const std::vector<Hit>& hits);
// Each distinct request sequence once, with how many trades made it: "<n> trade(s), <k> requests: ...".
std::vector<std::string> sequence_lines(const std::vector<std::vector<Hit>>& trades);

// Order statistics of a sample.
struct Summary {
    std::size_t n = 0;
    double min = 0, median = 0, p95 = 0, max = 0, mean = 0;
};
// Median and 95th percentile by the nearest-rank method (the smallest value with at least p % of the
// sample at or below it), so every figure is a value that was measured.
Summary summarize(std::vector<double> values);
std::string format_summary_ms(const Summary& s);

// Median time of a TCP connect() and close() to 127.0.0.1:port, over `rounds` rounds, in seconds.
double loopback_connect_median_s(int port, int rounds);

// The machine the figures come from.
struct MachineInfo {
    unsigned nproc = 0;
    std::string cpu_model;
    std::string os;
    std::string kernel;
};
MachineInfo machine_info();
std::string describe(const MachineInfo& m);

// Process figures from the kernel.
struct ProcessSample {
    Instant at;
    double cpu_s = 0.0;      // user + system time of the whole process
    double main_cpu_s = 0.0; // user + system time of the calling thread (sample on the window's thread)
    long rss_kib = 0;        // VmRSS
    long hwm_kib = 0;        // VmHWM (peak RSS)
    int threads = 0;         // Threads
};
ProcessSample sample_process();

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

// "--name value" options of a bench program, with defaults.
class Options {
public:
    Options(int argc, char** argv);
    double number(const std::string& name, double fallback) const;
    std::string text(const std::string& name, const std::string& fallback) const;

private:
    std::map<std::string, std::string> _values;
};

// Collects the report of one run: printed to standard output and, when a path is given, written there.
class Report {
public:
    void line(const std::string& text = "");
    void finish(const std::string& path) const;

private:
    std::string _text;
};

// Signal payload with a time in epoch milliseconds, which is unique per signal and later than arming.
json signal_payload(const std::string& signal, long long at_ms, const std::string& pair = "BTCUSDC");
long long epoch_ms_now();

// 288 five-minute candles ending now around `price`, in the exchange's row shape (chart downloads).
json candles_around(double price);

// Runs a measurement and ends the process at once with its status: the system's worker threads are
// never joined, so no destructor may run under them. An escaping error is reported and counts as failure.
[[noreturn]] void run_and_exit(int (*run)(int, char**), int argc, char** argv);

} // namespace pellomar::bench
