#pragma once

#include "common/clock.hpp"
#include "engine/trader_engine.hpp"
#include "exchange/binance_margin.hpp"
#include "support/engine_access.hpp"
#include "support/fake_margin_exchange.hpp"
#include "support/manual_clock.hpp"
#include "support/smtp_peer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pellomar::testing {

// The exchange's routes the engine's tests look for among the requests.
namespace routes {
inline const std::string kTime = "/api/v3/time";
inline const std::string kTicker = "/api/v3/ticker/price";
inline const std::string kInfo = "/api/v3/exchangeInfo";
inline const std::string kAccount = "/sapi/v1/margin/isolated/account";
inline const std::string kCrossAccount = "/sapi/v1/margin/account";
inline const std::string kLimit = "/sapi/v1/margin/maxBorrowable";
inline const std::string kOpenOrders = "/sapi/v1/margin/openOrders";
inline const std::string kOrder = "/sapi/v1/margin/order";
inline const std::string kOco = "/sapi/v1/margin/order/oco";
inline const std::string kRepay = "/sapi/v1/margin/borrow-repay";
} // namespace routes

// An engine wired to a fake margin exchange, a manual clock and a recording log sink. Steps are called
// one at a time on the test's thread; the worker thread is never started.
class TradeFixture : public ::testing::Test {
protected:
    static constexpr double kStart = 1'700'000'000.0; // 2023-11-14T22:13:20Z

    void SetUp() override {
        TimeOffsetCache::reset();
        settings.api_key = "test-key";
        settings.api_secret = "test-secret";
        settings.sl_pct = 0.0;
        settings.tp_pct = 0.0;
        engine = build_engine();
    }

    std::shared_ptr<TraderEngine> build_engine(std::string mail_ca_file = "") {
        EngineOptions options;
        options.exchange = ExchangeEndpoint{exchange.base_url(), clock, 0.1};
        options.clock = clock;
        options.mail_ca_file = std::move(mail_ca_file);
        options.mail_timeout_s = 5.0;
        return std::make_shared<TraderEngine>(
            [this] {
                ++settings_reads;
                return settings;
            },
            [this](const std::string& line) {
                std::lock_guard lock(log_mutex);
                log_lines.push_back(line);
            },
            queue,
            [this] {
                ++site_checks;
                return site_connected;
            },
            std::move(options));
    }

    // Trade notices go to `peer` over implicit TLS; the engine is built anew to trust the peer's CA.
    void mail_through(const SmtpPeer& peer) {
        settings.email_enabled = true;
        settings.email_provider = "custom";
        settings.smtp_host = "127.0.0.1";
        settings.smtp_port = peer.port();
        settings.smtp_secure = true;
        settings.smtp_user = peer.options().user;
        settings.smtp_pass = peer.options().password;
        settings.mail_to = "owner@example.com";
        engine = build_engine(peer.ca_file());
    }

    // A BTCUSDC account at a price of 50000 with borrowing limits of 0.1 BTC and 500 USDC.
    void btcusdc_at_50000() {
        exchange.set_price(50'000.0);
        exchange.set_max_borrowable("BTC", 0.1);
        exchange.set_max_borrowable("USDC", 500.0);
    }

    std::vector<std::string> logs() const {
        std::lock_guard lock(log_mutex);
        return log_lines;
    }

    void clear_logs() {
        std::lock_guard lock(log_mutex);
        log_lines.clear();
    }

    // Lines of the log that begin with `prefix`.
    std::vector<std::string> lines_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : logs())
            if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }

    // The orders sent to `path`, cancels and listings left out.
    std::vector<RecordedRequest> posts_to(const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (const auto& request : exchange.requests_to(path))
            if (request.method == "POST") out.push_back(request);
        return out;
    }

    // Parameters a request carried before the signing keys, as sent.
    static std::vector<std::pair<std::string, std::string>> order_params(const RecordedRequest& request) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& kv : request.params())
            if (kv.first != "timestamp" && kv.first != "recvWindow" && kv.first != "signature") out.push_back(kv);
        return out;
    }

    std::vector<std::pair<std::string, std::string>> orders_sent() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& request : exchange.requests_to("/sapi/v1/margin/order"))
            if (request.method == "POST") out.emplace_back(request.param("type"), request.param("quantity"));
        return out;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
    FakeMarginExchange exchange{clock};
    RuntimeSettings settings;
    int settings_reads = 0;
    bool site_connected = true;
    int site_checks = 0;
    std::shared_ptr<SignalQueue> queue = std::make_shared<SignalQueue>();
    mutable std::mutex log_mutex;
    std::vector<std::string> log_lines;
    std::shared_ptr<TraderEngine> engine;
};

} // namespace pellomar::testing
