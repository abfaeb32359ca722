/*
 * Drives http_send against local fake servers, plain and TLS, and checks both what the caller gets
 * back and what the server recorded. A test registers canned answers, builds a request with make,
 * sends it and then reads the server's request list, which tells whether anything reached the
 * peer. An HTTP error status comes back as a normal response, while connection, certificate,
 * redirect and size failures arrive as HttpError. The TLS tests hand the fake's own authority to
 * the request through ca_file.
 */
#include "common/http.hpp"
#include "support/fake_http_server.hpp"
#include "support/tls_peers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace pellomar;
using pellomar::testing::FakeHttpServer;
using pellomar::testing::FakeResponse;
using pellomar::testing::standard_tls_cases;
using pellomar::testing::TlsCase;
using pellomar::testing::TlsFake;
using ::testing::HasSubstr;

namespace {
// Leaves ca_file, follow_redirects and max_body_bytes at their defaults; tests that need them set
// the fields on the returned request.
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
    // The query holds %2B so that decoding or encoding it again on the way would show in the
    // recorded text.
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
        // Leaving this scope destroys the server before the request is made, so its port should no
        // longer have a listener.
        FakeHttpServer gone;
        port = gone.port();
    }
    try {
        http_send(make("GET", "http://127.0.0.1:" + std::to_string(port) + "/", 2.0));
        FAIL() << "expected an error";
    } catch (const HttpError& e) {
        // Without its first letter the word matches whether the library writes it with a capital
        // or not.
        EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
    }
}

TEST(Http, TimeOutAndRedirects) {
    FakeHttpServer server;
    FakeResponse slow = FakeResponse::json_body(json::object());
    // The answer is held back for 1.0 s against a limit of 0.2 s, so the limit has to end the
    // call.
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

// Every HTTPS request checks the chain and the host name; a test can only add an authority to trust.
TEST(Http, OnlyATrustedCertificateForTheRightHostIsAccepted) {
    for (const TlsCase& c : standard_tls_cases()) {
        SCOPED_TRACE(c.name);
        TlsFake fake(c);
        fake.server().on_json("GET", "/x", {{"ok", true}});
        HttpRequest request = make("GET", fake.base_url() + "/x", 5.0);
        request.ca_file = fake.ca_file();
        // Cases that connect end here with one recorded request; the rest go on to the rejection
        // checks.
        if (c.connects) {
            EXPECT_EQ(http_send(request).body, R"({"ok":true})");
            EXPECT_EQ(fake.server().requests().size(), 1u);
            continue;
        }
        try {
            http_send(request);
            ADD_FAILURE() << "the request went through";
        } catch (const HttpError& e) {
            EXPECT_THAT(e.what(), HasSubstr("SSL"));
        }
        // An empty list shows that the refusal came before the server had a request to record, not
        // after an answer was read.
        EXPECT_TRUE(fake.server().requests().empty());
    }
}

// A request that starts on https may be redirected to another https address but never to plain http,
// where anyone on the way could read and change the answer.
TEST(Http, ARedirectFromHttpsNeverLeadsToPlainHttp) {
    // The test needs a case that connects, so it depends on such a case staying first in the list.
    TlsFake site(standard_tls_cases()[0]);
    FakeHttpServer plain;
    plain.on_json("GET", "/feed", {{"signal", "BUY"}});
    site.server().on("GET", "/to-plain", [&](const auto&) {
        return FakeResponse{302, "", "text/plain", {{"Location", plain.base_url() + "/feed"}}, 0};
    });
    site.server().on("GET", "/to-tls", [&](const auto&) {
        return FakeResponse{302, "", "text/plain", {{"Location", site.base_url() + "/feed"}}, 0};
    });
    site.server().on_json("GET", "/feed", {{"signal", "SELL"}});

    // The https redirect goes first to show that following works with these settings; otherwise
    // the refusal below could simply mean that redirects were off.
    HttpRequest request = make("GET", site.base_url() + "/to-tls", 5.0);
    request.ca_file = site.ca_file();
    request.follow_redirects = true;
    EXPECT_EQ(http_send(request).body, R"({"signal":"SELL"})");

    request.url = site.base_url() + "/to-plain";
    try {
        const HttpResponse answer = http_send(request);
        ADD_FAILURE() << "the redirect to http was followed: " << answer.status << " " << answer.body;
    } catch (const HttpError& e) {
        // Looking for the protocol name tells this refusal from a timeout or a certificate error.
        EXPECT_THAT(e.what(), HasSubstr("Protocol \"http\""));
    }
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_EQ(site.server().request_lines(), (std::vector<std::string>{"GET /to-tls", "GET /feed", "GET /to-plain"}));
}

// The parsed store is shared between requests; it must not make a later request trust less or more.
TEST(Http, EveryRequestVerifiesItsOwnPeerAgainstItsOwnAuthorities) {
    const std::vector<TlsCase> cases = standard_tls_cases();
    // Index 0 has to be a case that connects and index 1 one that is refused, so reordering the
    // shared list breaks this test.
    TlsFake good(cases[0]);
    TlsFake stranger(cases[1]);
    good.server().on_json("GET", "/x", json::object());
    stranger.server().on_json("GET", "/x", json::object());
    // In the second round the good request follows two refusals, one of them with no ca_file, so
    // trust or distrust carried over from them would show.
    for (int round = 0; round < 2; ++round) {
        HttpRequest request = make("GET", good.base_url() + "/x", 5.0);
        request.ca_file = good.ca_file();
        EXPECT_EQ(http_send(request).status, 200);
        request.url = stranger.base_url() + "/x";
        request.ca_file = stranger.ca_file();
        EXPECT_THROW(http_send(request), HttpError);
        // Without the test authority nothing on loopback is trusted.
        request.url = good.base_url() + "/x";
        request.ca_file.clear();
        EXPECT_THROW(http_send(request), HttpError);
    }
    // One accepted request per round makes 2; the two refused ones in each round must not be
    // recorded.
    EXPECT_EQ(good.server().requests().size(), 2u);
    EXPECT_TRUE(stranger.server().requests().empty());
}

TEST(FormEncode, KeepsUnreservedAndEncodesTheRest) {
    EXPECT_EQ(form_encode("BTC-USDC_1.0~"), "BTC-USDC_1.0~");
    // A space turns into a plus, and the accented letter is encoded byte by byte: its UTF-8 form
    // C3 A9 gives %C3%A9.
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

TEST(Http, EveryRequestIsCappedUnlessItSetsItsOwnLimit) {
    EXPECT_EQ(HttpRequest{}.max_body_bytes, MAX_ANSWER_BYTES);
    FakeHttpServer server;
    server.on("GET", "/huge", [](const auto&) {
        // One byte past the default cap, so a comparison that is off by one would let it through.
        return FakeResponse{200, std::string(MAX_ANSWER_BYTES + 1, 'x'), "text/plain", {}, 0.0};
    });
    // Time enough to serve it on a loaded machine under a sanitizer; the cap ends the call first.
    try {
        http_send(make("GET", server.base_url() + "/huge", 30.0));
        ADD_FAILURE() << "an answer past the cap was accepted";
    } catch (const HttpError& e) {
        EXPECT_THAT(e.what(), HasSubstr("answer larger than"));
    }
}
