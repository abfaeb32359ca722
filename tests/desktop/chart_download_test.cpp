#include "common/http.hpp"
#include "desktop/chart_data.hpp"
#include "support/fake_http_server.hpp"
#include "support/tls_peers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellomar::testing {
namespace {

using ::testing::ElementsAre;

// The chart's candles come only from a server whose certificate chains to a trusted authority and names
// the host; anything else is a download without data.
TEST(ChartDownload, CandlesComeOnlyFromATrustedServerForTheRightHost) {
    const json rows = json::array({json::array({1'700'000'100'000LL, "1.0", "2.0", "0.5", "101.5", "10.0", 0}),
                                   json::array({1'700'000'400'000LL, "1.0", "2.0", "0.5", "102.5", "10.0", 0})});
    for (const TlsCase& c : standard_tls_cases()) {
        SCOPED_TRACE(c.name);
        TlsFake fake(c);
        fake.server().on_json("GET", "/api/v3/klines", rows);
        const ChartItem item = download_candles(fake.base_url(), "BTCUSDC", BadRow::skip, 5.0, fake.ca_file());
        EXPECT_EQ(item.symbol, "BTCUSDC");
        EXPECT_EQ(item.has_data(), c.connects);
        if (c.connects) {
            EXPECT_THAT(*item.xs, ElementsAre(1'700'000'100'000LL, 1'700'000'400'000LL));
            EXPECT_THAT(*item.ys, ElementsAre(101.5, 102.5));
        } else {
            EXPECT_FALSE(item.xs.has_value());
            EXPECT_TRUE(fake.server().requests().empty());
        }
    }
}

// A well-formed answer past the common cap is not read to its end: the download has no data.
TEST(ChartDownload, AnAnswerBeyondTheCapGivesNoData) {
    FakeHttpServer server;
    server.on("GET", "/api/v3/klines", [](const RecordedRequest&) {
        // One good row whose last field takes the answer past the cap.
        return FakeResponse{200,
                            R"([[1700000100000,"1.0","2.0","0.5","101.5",")" + std::string(MAX_ANSWER_BYTES, 'x') +
                                R"("]])",
                            "application/json",
                            {},
                            0};
    });
    // Time enough to serve it on a loaded machine under a sanitizer: the cap, not the clock, must end it.
    const ChartItem item = download_candles(server.base_url(), "BTCUSDC", BadRow::skip, 30.0);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(item.symbol, "BTCUSDC");
    EXPECT_FALSE(item.has_data());
    EXPECT_FALSE(item.xs.has_value());
}

} // namespace
} // namespace pellomar::testing
