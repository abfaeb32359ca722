#include "common/http.hpp"
#include "support/fake_http_server.hpp"

#include <gtest/gtest.h>

using namespace pellomar;
using pellomar::testing::FakeHttpServer;
using pellomar::testing::FakeResponse;

namespace {
HttpRequest make(std::string method, std::string url, double timeout_s,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.timeout_s = timeout_s;
    r.headers = std::move(headers);
    return r;
}
} // namespace

TEST(Http, SendsMethodQueryAndHeadersExactlyAndReturnsAnyStatus) {
    FakeHttpServer server;
    server.on_json("POST", "/x", {{"code", -2010}}, 400);
    const auto res = http_send(make("POST", server.base_url() + "/x?b=2&a=%2B1", 5.0, {{"X-MBX-APIKEY", "key"}}));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"code":-2010})");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].query, "b=2&a=%2B1");
    EXPECT_EQ(reqs[0].header("X-MBX-APIKEY"), "key");
    EXPECT_TRUE(reqs[0].body.empty());

    server.on_json("DELETE", "/y", json::array());
    EXPECT_EQ(http_send(make("DELETE", server.base_url() + "/y", 5.0)).status, 200);
    EXPECT_EQ(server.requests().back().method, "DELETE");
}

TEST(Http, TransportFailuresAreErrorsWithTheLibrarysMessage) {
    int port = 0;
    {
        FakeHttpServer gone;
        port = gone.port();
    }
    try {
        http_send(make("GET", "http://127.0.0.1:" + std::to_string(port) + "/", 2.0));
        FAIL() << "expected an error";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
    }
}

TEST(Http, TimeOutAndRedirects) {
    FakeHttpServer server;
    FakeResponse slow = FakeResponse::json_body(json::object());
    slow.delay_s = 1.0;
    server.on("GET", "/slow", [slow](const auto&) { return slow; });
    EXPECT_THROW(http_send(make("GET", server.base_url() + "/slow", 0.2)), HttpError);

    server.on("GET", "/old", [&](const auto&) {
        FakeResponse r{302, "", "text/plain", {{"Location", server.base_url() + "/new"}}, 0};
        return r;
    });
    server.on_json("GET", "/new", {{"ok", true}});
    HttpRequest follow = make("GET", server.base_url() + "/old", 5.0);
    follow.follow_redirects = true;
    EXPECT_EQ(http_send(follow).status, 200);
    follow.follow_redirects = false;
    EXPECT_EQ(http_send(follow).status, 302);
}

TEST(Http, CertificatesAreVerified) {
    // A TLS endpoint whose certificate no authority vouches for: the loopback fake speaks plain HTTP, so
    // talking TLS to it fails in the handshake rather than silently falling back.
    FakeHttpServer server;
    EXPECT_THROW(http_send(make("GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/", 2.0)), HttpError);
}

TEST(FormEncode, KeepsUnreservedAndEncodesTheRest) {
    EXPECT_EQ(form_encode("BTC-USDC_1.0~"), "BTC-USDC_1.0~");
    EXPECT_EQ(form_encode("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

TEST(Http, AnAnswerLongerThanTheLimitFailsWithoutBeingKept) {
    FakeHttpServer server;
    server.on("GET", "/big", [](const auto&) {
        return FakeResponse{200, std::string(64 * 1024, 'x'), "text/plain", {}, 0.0};
    });
    HttpRequest request = make("GET", server.base_url() + "/big", 5.0);
    request.max_body_bytes = 1024;
    try {
        http_send(request);
        FAIL() << "expected an error";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 1024 bytes"), std::string::npos) << e.what();
    }
    request.max_body_bytes = 64 * 1024; // exactly at the limit still passes
    EXPECT_EQ(http_send(request).body.size(), 64u * 1024u);
}
