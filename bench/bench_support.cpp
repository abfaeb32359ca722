/*
 * Gathers the raw figures of a bench run and turns them into report text. Requests pass through a
 * forwarding proxy whose server threads append stamped hits to a list under a mutex; callers wait
 * on that list or copy it, cut out a time window and reduce it to request sequences or connection
 * counts. Durations stay in seconds until the summary is formatted in milliseconds. Process and
 * machine figures are read from the kernel as single samples, so a cost over a period is the
 * difference of two of them.
 */
#include "bench_support.hpp"
#include <cstdio>
#include <cstdlib>

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace pellomar::bench {

// Walks the query pair by pair and compares whole names: for "symbol=BTCUSDC&type=MARKET" and key
// "type" the second pair matches and "MARKET" is returned. A name without '=' gives an empty
// string, just as an absent one does.
std::string Hit::param(const std::string& key) const {
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        const std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == key) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return {};
}

TimingProxy::TimingProxy(int target_port, double delay_s)
    : _server(std::make_unique<httplib::Server>()), _target_port(target_port), _delay_s(delay_s) {
    // Runs on the server's worker threads, possibly several at once, so the hit list is touched
    // only under the mutex, which is released before the slow forwarding.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        // Stamped before the lock is taken, so that waiting for the mutex does not count as a
        // later arrival.
        const Instant arrived = Steady::now();
        const std::string target = req.target.empty() ? req.path : req.target;
        {
            std::lock_guard lock(_mutex);
            const std::size_t q = target.find('?');
            _hits.push_back(Hit{arrived, req.method, req.path,
                                q == std::string::npos ? std::string() : target.substr(q + 1), req.remote_addr,
                                req.remote_port});
        }
        _arrived.notify_all();

        // A connection of its own to the server behind, as the program's client does.
        httplib::Client upstream("127.0.0.1", _target_port);
        // The target is already encoded as the client sent it; encoding it again could change the
        // query the server behind receives.
        upstream.set_url_encode(false);
        upstream.set_keep_alive(false);
        httplib::Request forward;
        forward.method = req.method;
        forward.path = target;
        // No other header and no request body is passed on, so a call through the proxy has to
        // carry its parameters in the target.
        if (req.has_header("X-MBX-APIKEY")) forward.set_header("X-MBX-APIKEY", req.get_header_value("X-MBX-APIKEY"));
        const httplib::Result answer = upstream.send(forward);

        // Counted from the arrival, so the time spent upstream is part of the delay: with 0.05 s
        // set and 0.02 s used upstream, 0.03 s are slept. An upstream answer slower than the delay
        // is passed on at once.
        std::this_thread::sleep_until(
            arrived + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(_delay_s)));
        if (!answer) {
            res.status = 502;
            res.set_content("{\"code\":-1,\"msg\":\"proxy: no answer behind\"}", "application/json");
            return;
        }
        res.status = answer->status;
        res.set_content(answer->body, answer->get_header_value("Content-Type").empty()
                                          ? std::string("application/json")
                                          : answer->get_header_value("Content-Type"));
    };
    _server->Get(".*", handle);
    _server->Post(".*", handle);
    _server->Delete(".*", handle);
    _server->Put(".*", handle);
    // Binding happens here and not in the thread, so the port is known, and a failure can be
    // thrown, before anything listens.
    _port = _server->bind_to_any_port("127.0.0.1");
    if (_port <= 0) throw std::runtime_error("proxy could not bind a loopback port");
    _thread = std::thread([this] { _server->listen_after_bind(); });
    // Without this wait the object could be destroyed before the server runs, and a stop() that
    // early would not end the listening thread.
    while (!_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The handlers use the mutex, the condition variable and the hit list, which are destroyed before
// the server member, so serving must have ended before this body returns.
TimingProxy::~TimingProxy() {
    _server->stop();
    if (_thread.joinable()) _thread.join();
}

std::string TimingProxy::base_url() const {
    return "http://127.0.0.1:" + std::to_string(_port);
}

// Returns a copy, so callers can go through it without the lock while further requests arrive.
std::vector<Hit> TimingProxy::hits() const {
    std::lock_guard lock(_mutex);
    return _hits;
}

std::size_t TimingProxy::count() const {
    std::lock_guard lock(_mutex);
    return _hits.size();
}

// An index returned here stays valid, since hits are only appended. `match` is called with the
// mutex held and must not call hits(), count() or wait_for() on the same proxy, or it would
// deadlock.
std::optional<std::size_t> TimingProxy::wait_for(std::size_t from, const std::function<bool(const Hit&)>& match,
                                                 double timeout_s) const {
    const Instant deadline =
        Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(timeout_s));
    std::unique_lock lock(_mutex);
    std::size_t next = from;
    while (true) {
        // `next` keeps its place across wake-ups, so each hit is tested once and a spurious
        // wake-up just finds nothing new.
        for (; next < _hits.size(); ++next)
            if (match(_hits[next])) return next;
        if (_arrived.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A hit may have been stored while the deadline passed, so the rest of the list is
            // checked once more before giving up.
            for (; next < _hits.size(); ++next)
                if (match(_hits[next])) return next;
            return std::nullopt;
        }
    }
}

std::vector<Hit> hits_between(const std::vector<Hit>& hits, Instant from, Instant to) {
    std::vector<Hit> out;
    for (const Hit& h : hits)
        if (h.at >= from && h.at <= to) out.push_back(h);
    return out;
}

// Three requests from port 50001 and one from port 50002 of the same address give 2.
std::size_t distinct_connections(const std::vector<Hit>& hits) {
    std::set<std::pair<std::string, int>> endpoints;
    for (const Hit& h : hits)
        endpoints.emplace(h.remote_addr, h.remote_port);
    return endpoints.size();
}

// The query is left out, so trades that differ only in parameter values get the same text;
// sequence_lines relies on this to group them.
std::string describe(const std::vector<Hit>& hits) {
    std::string out;
    for (const Hit& h : hits) {
        if (!out.empty()) out += ", ";
        out += h.method + " " + h.path;
    }
    return out;
}

std::vector<std::string> sequence_lines(const std::vector<std::vector<Hit>>& trades) {
    std::vector<std::pair<std::string, std::pair<int, std::size_t>>> seen; // in order of first appearance
    for (const std::vector<Hit>& trade : trades) {
        const std::string text = describe(trade);
        // A linear search in a vector keeps the order of first appearance, which a sorted map
        // would lose. Trades A, B, A give a line for A with 2 trades, then one for B with 1.
        auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& entry) { return entry.first == text; });
        if (it == seen.end())
            seen.push_back({text, {1, trade.size()}});
        else
            ++it->second.first;
    }
    std::vector<std::string> lines;
    for (const auto& [text, info] : seen)
        lines.push_back(std::to_string(info.first) + (info.first == 1 ? " trade, " : " trades, ") +
                        std::to_string(info.second) + " requests: " + text);
    return lines;
}

// Takes its own copy because it sorts. An empty sample gives n = 0 and zeros everywhere, so check
// n before reading the figures.
Summary summarize(std::vector<double> values) {
    Summary s;
    s.n = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const auto rank = [&](double p) {
        // Ranks count from 1. With 10 values the median has rank 5, the lower of the two middle
        // ones, and p95 has ceil(9.5) = 10, the largest. The clamp keeps the index inside the
        // vector.
        const std::size_t k = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
        return values[std::clamp<std::size_t>(k, 1, values.size()) - 1];
    };
    s.min = values.front();
    s.max = values.back();
    s.median = rank(50);
    s.p95 = rank(95);
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    return s;
}

std::string format_summary_ms(const Summary& s) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(1);
    out << "n=" << s.n << "  median " << s.median * 1000 << " ms  p95 " << s.p95 * 1000 << " ms  (min " << s.min * 1000
        << ", mean " << s.mean * 1000 << ", max " << s.max * 1000 << ")";
    return out.str();
}

// Needs a listener on the port. The clock stops before close(), so only connect() is timed; zero
// rounds give 0.
double loopback_connect_median_s(int port, int rounds) {
    std::vector<double> times;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < rounds; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        const Instant start = Steady::now();
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        const Instant done = Steady::now();
        ::close(fd);
        // Checked after the close, so a failed connect does not leave the descriptor open.
        if (rc != 0) throw std::runtime_error("loopback connect failed");
        times.push_back(seconds_between(start, done));
    }
    return summarize(times).median;
}

namespace {

// Takes the first line that begins with `key` and contains the separator, and strips blanks and
// quotes around the value: PRETTY_NAME="Some OS" gives Some OS. An unreadable file or a missing
// key gives "unknown", which callers test for.
std::string first_line_value(const std::filesystem::path& file, const std::string& key, char separator) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key)) continue;
        const std::size_t at = line.find(separator);
        if (at == std::string::npos) continue;
        std::string value = line.substr(at + 1);
        value.erase(0, value.find_first_not_of(" \t\""));
        while (!value.empty() && (value.back() == '"' || value.back() == ' '))
            value.pop_back();
        return value;
    }
    return "unknown";
}

// The colon in the key stops a name from matching a longer one. std::stol ends at the first
// non-digit, so "12345 kB" gives 12345; a line without a unit, such as Threads, gives its plain
// count. A missing line gives 0.
long status_kib(const std::string& key) {
    const std::string text = first_line_value("/proc/self/status", key + ":", ':');
    return text == "unknown" ? 0 : std::stol(text);
}

} // namespace

MachineInfo machine_info() {
    MachineInfo m;
    m.nproc = static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN));
    m.cpu_model = first_line_value("/proc/cpuinfo", "model name", ':');
    const std::string mhz = first_line_value("/proc/cpuinfo", "cpu MHz", ':');
    // Cuts the fraction: "2599.998" becomes "2599". Where the kernel lists no clock rate, the
    // model name stands alone.
    if (mhz != "unknown") m.cpu_model += " at " + mhz.substr(0, mhz.find('.')) + " MHz";
    // Figures from a virtual machine depend on its neighbours too.
    if (first_line_value("/proc/cpuinfo", "flags", ':').find("hypervisor") != std::string::npos)
        m.cpu_model += ", virtual machine";
    m.os = first_line_value("/etc/os-release", "PRETTY_NAME", '=');
    utsname u{};
    if (::uname(&u) == 0) m.kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
    return m;
}

std::string describe(const MachineInfo& m) {
    return "nproc " + std::to_string(m.nproc) + "; CPU " + m.cpu_model + "; OS " + m.os + " (" + m.kernel + ")";
}

ProcessSample sample_process() {
    ProcessSample s;
    s.at = Steady::now();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    s.cpu_s = secs(usage.ru_utime) + secs(usage.ru_stime);
    // Covers the calling thread alone, so two samples can be subtracted only if the same thread
    // took both.
    rusage own{};
    ::getrusage(RUSAGE_THREAD, &own);
    s.main_cpu_s = secs(own.ru_utime) + secs(own.ru_stime);
    s.rss_kib = status_kib("VmRSS");
    s.hwm_kib = status_kib("VmHWM");
    s.threads = static_cast<int>(status_kib("Threads"));
    return s;
}

// Process id and time keep parallel runs apart. Objects made by one process in the same
// millisecond need different tags, because the constructor clears whatever already lies at its
// path.
ScratchDir::ScratchDir(const std::string& tag) {
    _path = std::filesystem::temp_directory_path() /
            ("pellomar_bench_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(epoch_ms_now()));
    std::filesystem::remove_all(_path);
    std::filesystem::create_directories(_path);
}

ScratchDir::~ScratchDir() {
    // With an error code the removal does not throw, which in a destructor would end the program;
    // a folder that cannot be removed stays behind.
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

// "--seconds 600" is stored as "seconds" -> "600". A repeated name keeps its last value, and a
// name without a value throws. Unknown names are accepted silently.
Options::Options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!arg.starts_with("--") || i + 1 >= argc) throw std::invalid_argument("expected --name value, got " + arg);
        _values[arg.substr(2)] = argv[++i];
    }
}

// The fallback covers only an absent option; a value that does not start with a number makes
// std::stod throw.
double Options::number(const std::string& name, double fallback) const {
    const auto it = _values.find(name);
    return it == _values.end() ? fallback : std::stod(it->second);
}

std::string Options::text(const std::string& name, const std::string& fallback) const {
    const auto it = _values.find(name);
    return it == _values.end() ? fallback : it->second;
}

void Report::line(const std::string& text) {
    _text += text + "\n";
    std::cout << text << std::endl;
}

void Report::finish(const std::string& path) const {
    if (path.empty()) return;
    const std::filesystem::path file(path);
    // A bare file name has no parent path, and there is then no folder to create.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << _text;
    if (!out) throw std::runtime_error("could not write " + path);
}

json signal_payload(const std::string& signal, long long at_ms, const std::string& pair) {
    return json{{"signal", signal}, {"at", at_ms}, {"pair", pair}};
}

// Wall-clock time, which can be adjusted while running; durations are measured with Steady
// instead.
long long epoch_ms_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

json candles_around(double price) {
    const long long step = 5 * 60 * 1000;
    // Integer division rounds down to a five-minute boundary: 1000000 ms becomes 3 * 300000 =
    // 900000.
    const long long last_open = epoch_ms_now() / step * step;
    json rows = json::array();
    // Counts down so that the oldest row comes first. The last row has i = 0, where the sine is 0,
    // so the series ends exactly at `price`; for 100 the others stay between 99 and 101.
    for (int i = 287; i >= 0; --i) {
        const long long open_time = last_open - i * step;
        const double close = price * (1.0 + 0.01 * std::sin(i / 20.0));
        const std::string text = std::to_string(close);
        // The closing time is one millisecond before the next row opens, so neighbouring rows do
        // not overlap.
        rows.push_back(
            json::array({open_time, text, text, text, text, "1.0", open_time + step - 1, text, 10, "0.5", text, "0"}));
    }
    return rows;
}

[[noreturn]] void run_and_exit(int (*run)(int, char**), int argc, char** argv) {
    // Starts as failure, so an exception caught below leaves 1 as the exit status.
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "bench failed: " << e.what() << "\n";
    }
    // std::_Exit does not flush the C streams, so buffered output would be lost without this.
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace pellomar::bench
