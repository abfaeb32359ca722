#pragma once

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "exchange/binance_margin.hpp"
#include "support/fake_http_server.hpp"
#include "support/manual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pellomar::testing {

using WireParams = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* TEST_KEY = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
inline constexpr const char* TEST_SECRET = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";
inline constexpr double START = 1'700'000'000.0;

// A loopback exchange, a manual clock and a log that the client writes to. The exchange's clock runs
// `server_ahead_ms` ahead of the local one; the process-wide offset cache starts fresh for every test.
class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        TimeOffsetCache::reset();
        server.on("GET", "/api/v3/time", [this](const RecordedRequest&) {
            const auto local_ms = clock->now_utc().time_since_epoch().count() / 1000;
            return FakeResponse::json_body({{"serverTime", local_ms + server_ahead_ms}});
        });
    }
    void TearDown() override { TimeOffsetCache::reset(); }

    BinanceMarginClient client(double timeout_scale = 1.0) {
        return BinanceMarginClient(
            TEST_KEY, TEST_SECRET,
            [this](const std::string& line) {
                std::lock_guard lock(log_mutex);
                log_lines.push_back(line);
            },
            ExchangeEndpoint{server.base_url(), clock, timeout_scale});
    }

    std::vector<std::string> logs() {
        std::lock_guard lock(log_mutex);
        return log_lines;
    }

    std::int64_t local_ms() const { return clock->now_utc().time_since_epoch().count() / 1000; }

    // Every request that is not a time request, in arrival order.
    std::vector<RecordedRequest> calls() const {
        std::vector<RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.path != "/api/v3/time") out.push_back(r);
        return out;
    }

    std::size_t time_requests() const { return server.requests_to("/api/v3/time").size(); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(START);
    long long server_ahead_ms = 1500;
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
    // Last, so that it is destroyed first: its threads stop before anything its handlers touch goes away.
    FakeHttpServer server;
};

// Checks the trailing signing keys of a signed request and its signature, and returns the caller's keys.
inline WireParams caller_params(const RecordedRequest& r) {
    const auto params = r.params();
    EXPECT_GE(params.size(), 3u) << r.query;
    if (params.size() < 3) return {};
    const std::size_t n = params.size();
    EXPECT_EQ(params[n - 3].first, "timestamp") << r.query;
    EXPECT_EQ(params[n - 2], (std::pair<std::string, std::string>("recvWindow", "60000"))) << r.query;
    EXPECT_EQ(params[n - 1].first, "signature") << r.query;
    const std::size_t at = r.query.rfind("&signature=");
    EXPECT_NE(at, std::string::npos);
    const std::string signature = params[n - 1].second;
    EXPECT_THAT(signature, ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(signature, hmac_sha256_hex(TEST_SECRET, r.query.substr(0, at))) << "signature not over the sent query";
    EXPECT_EQ(r.header("X-MBX-APIKEY"), TEST_KEY);
    EXPECT_TRUE(r.body.empty());
    return WireParams(params.begin(), params.end() - 3);
}

} // namespace pellomar::testing
