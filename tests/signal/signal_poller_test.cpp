/*
 * Runs a SignalPoller against an HTTP server on the loopback interface and checks what it hands
 * on, remembers, logs and reports as its state. A test scripts the site with serve() or site.on(),
 * builds a poller with make(), and then usually calls _poll_once() itself, so that each pass is
 * finished before the checks that follow it. Time comes from a ManualClock that the tests set by
 * hand, and signals and log lines land in a Recorder shared with the poller's callbacks. The tests
 * that start the real poll thread wait with eventually() instead, because passes then run
 * alongside the checks.
 */
#include "common/clock.hpp"
#include "common/http.hpp"
#include "signal/signal_poller.hpp"
#include "support/fake_http_server.hpp"
#include "support/manual_clock.hpp"
#include "support/poller_access.hpp"
#include "support/tls_peers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pellomar;
using pellomar::testing::FakeHttpServer;
using pellomar::testing::FakeResponse;
using pellomar::testing::RecordedRequest;
using ::testing::HasSubstr;

namespace {

// The poller begins at PRIMARY, its index 0, and a failed pass moves it to SECONDARY, index 1. The
// active_idx checks below rest on this order.
const std::string PRIMARY = "/api/latest";
const std::string SECONDARY = "/.netlify/functions/latest";

// What the poller hands out, shared with its thread so that it may outlive a test's locals.
struct Recorder {
    // Mutable so that the const readers below can lock it.
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<json> signals;
    // Called before a payload is recorded and without the mutex held. Set it only while no poll
    // thread is running, since nothing guards the assignment.
    std::function<void(const json&)> on_signal_hook;

    // Returns a copy taken under the lock, so the caller can walk through it while the poll thread
    // goes on appending.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::vector<json> received() const {
        std::lock_guard lock(mutex);
        return signals;
    }
    std::size_t count_lines_starting(const std::string& prefix) const {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }
};

FakeResponse body(std::string text, int status = 200) {
    return FakeResponse{status, std::move(text), "application/json", {}, 0.0};
}

// Polls for a condition in real time, bounded; for watching the real poll thread.
bool eventually(const std::function<bool()>& condition, double limit_s = 10.0) {
    // Real time on purpose: the fixture's ManualClock does not measure how long a thread has
    // really taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look, so a condition that came true during the final sleep still counts.
    return condition();
}

// Well-formed JSON of the given depth: 3 gives [[[]]].
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

class SignalPollerTest : public ::testing::Test {
protected:
    FakeHttpServer site;
    // A second that is not a multiple of five: failures stay out of the log unless a test moves the clock.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'001.0);
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();

    // The callbacks hold their own reference to the recorder of this moment and nothing of the
    // fixture. A test that wants an empty recorder therefore has to replace rec before it calls
    // make(); pollers built earlier keep writing to the old one.
    std::shared_ptr<SignalPoller> make(std::string base, double poll_interval = 1.2, double ttl = 5.0,
                                       double timeout_s = 8.0, std::string ca_file = {}) {
        PollerOptions options;
        options.clock = clock;
        options.timeout_s = timeout_s;
        options.ca_file = std::move(ca_file);
        auto r = rec;
        return std::make_shared<SignalPoller>(
            std::move(base),
            [r](const std::string& line) {
                std::lock_guard lock(r->mutex);
                r->lines.push_back(line);
            },
            [r](const json& payload) {
                // Comes before the lock and the push_back: a hook that throws leaves the payload
                // unrecorded, and a hook may use the recorder's readers without locking the mutex
                // twice.
                if (r->on_signal_hook) r->on_signal_hook(payload);
                std::lock_guard lock(r->mutex);
                r->signals.push_back(payload);
            },
            poll_interval, ttl, options);
    }
    std::shared_ptr<SignalPoller> make() { return make(site.base_url()); }

    // Every path gets the next answer of the list; the last one repeats.
    void serve(std::vector<FakeResponse> answers) {
        // The list and its counter belong to the handler, so another serve() starts a new script
        // from its first answer. The counter is shared by all paths, which keeps the script in
        // step when the poller switches endpoints. With three answers, requests 0, 1, 2, 3 get
        // answers 0, 1, 2, 2. The list must not be empty, or size() - 1 would wrap around.
        auto shared = std::make_shared<std::vector<FakeResponse>>(std::move(answers));
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        site.on_default([shared, next](const RecordedRequest&) {
            return (*shared)[std::min(next->fetch_add(1), shared->size() - 1)];
        });
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : site.requests())
            out.push_back(r.path);
        return out;
    }
};

TEST_F(SignalPollerTest, RequestCarriesCacheBustingParameterAndHeadersAndHandsOnThePayloadUnchanged) {
    // 1700000001.2349 s is 1700000001234.9 ms. The query expected below ends in 234, so the
    // fraction of a millisecond is dropped; rounding would give 235.
    clock->set(1'700'000'001.2349);
    const std::string payload =
        R"({"signal":"BUY","at":"2024-05-01T10:00:00Z","pair":"BTCUSDC","extra":{"z":1,"a":[2]}})";
    serve({body(payload)});
    // Trailing slashes of the base must go, or the recorded path would begin with more than one.
    auto poller = make(site.base_url() + "///");
    poller->_poll_once();

    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, PRIMARY);
    EXPECT_EQ(requests[0].query, "nocache=1700000001234");
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-store");
    EXPECT_EQ(requests[0].header("Pragma"), "no-cache");
    EXPECT_TRUE(requests[0].body.empty());

    const auto received = rec->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].dump(), payload); // every key, in the site's order
    EXPECT_TRUE(poller->is_connected());
    EXPECT_EQ(poller->last_error(), "");
    // The identity is kept as a JSON value rather than as text, which is what lets 5 and "5"
    // differ in the identity test below.
    EXPECT_EQ(SignalPollerTestAccess::last_at(*poller), json("2024-05-01T10:00:00Z"));
}

TEST_F(SignalPollerTest, BuildsAddressesFromBaseAndEndpoint) {
    struct Case {
        std::string base, endpoint, expected;
    };
    const std::vector<Case> cases = {
        {"https://site.example", "/api/latest", "https://site.example/api/latest"},
        {"https://site.example///", "/api/latest", "https://site.example/api/latest"},
        {"https://site.example/", "https://other.example/feed", "https://other.example/feed"},
        {"https://site.example", "http://other.example/feed", "http://other.example/feed"},
        {"https://site.example", "HTTPS://other.example/feed", "https://site.exampleHTTPS://other.example/feed"},
        {"", "/api/latest", "/api/latest"},
        {"/", "/x", "/x"},
    };
    for (const auto& c : cases) {
        auto poller = make(c.base);
        EXPECT_EQ(poller->_mk_url(c.endpoint), c.expected) << c.base << " + " << c.endpoint;
    }
}

TEST_F(SignalPollerTest, QueryAlreadyPresentGetsAmpersandAndAbsoluteEndpointSkipsTheBase) {
    serve({body(R"({"ts":1})")});
    auto poller = make();
    // The endpoint already has a query, so nocache has to be joined with an ampersand; a second
    // question mark would make it part of the value of v.
    SignalPollerTestAccess::endpoints(*poller) = {"/feed?v=2"};
    poller->_poll_once();

    // The base address points nowhere: only the absolute endpoint can reach the site.
    auto absolute = make("http://127.0.0.1:1");
    SignalPollerTestAccess::endpoints(*absolute) = {site.base_url() + "/abs?k=1"};
    absolute->_poll_once();

    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/feed");
    EXPECT_EQ(requests[0].query, "v=2&nocache=1700000001000");
    EXPECT_EQ(requests[1].path, "/abs");
    EXPECT_EQ(requests[1].query, "k=1&nocache=1700000001000");
    EXPECT_EQ(absolute->last_error(), "");
}

TEST_F(SignalPollerTest, HandsOnOnlyAnswersWithANewIdentity) {
    struct Case {
        std::string name;
        std::vector<std::string> bodies;
        std::vector<std::size_t> handed_on; // indexes into bodies
    };
    // An answer's identity is the first set value among its identity keys, with "at" ahead of the
    // others; null, false, zero, and empty text, lists or objects count as unset. An answer is
    // dropped only if its identity equals that of the object just before it. In the reset case the
    // last "A" is handed on again because the answers without identity wiped the first "A" from
    // memory.
    const std::vector<Case> cases = {
        {"same at twice",
         {R"({"at":"2024-01-01T00:00:00Z","signal":"buy"})", R"({"at":"2024-01-01T00:00:00Z","signal":"sell"})"},
         {0}},
        {"new at", {R"({"at":"A"})", R"({"at":"B"})"}, {0, 1}},
        {"empty at falls to ts; 5 equals 5.0", {R"({"at":"","ts":5})", R"({"ts":5.0})"}, {0}},
        {"text never equals number", {R"({"at":5})", R"({"at":"5"})"}, {0, 1}},
        {"unset values are passed over",
         {R"({"at":0,"timestamp_utc":"X"})", R"({"at":false,"timestamp_utc":"X"})",
          R"({"at":null,"timestamp_utc":"X"})", R"({"at":[],"timestamp_utc":"X"})", R"({"at":{},"timestamp_utc":"X"})",
          R"({"at":0.0,"timestamp_utc":"X"})"},
         {0}},
        {"at wins over ts", {R"({"at":"A","ts":1})", R"({"at":"B","ts":1})"}, {0, 1}},
        {"timestamp is no identity", {R"({"timestamp":1})", R"({"timestamp":1})"}, {0, 1}},
        {"an answer without identity is always handed on and resets the memory",
         {R"({"at":"A"})", R"({"signal":"hold"})", R"({"signal":"hold"})", R"({"at":"A"})"},
         {0, 1, 2, 3}},
        {"containers and booleans under identity keys",
         {R"({"at":[1,2]})", R"({"at":[1,2]})", R"({"at":{"k":1}})", R"({"at":{"k":1}})", R"({"at":true})",
          R"({"at":true})"},
         {0, 2, 4}},
        {"integers beyond 64 bits",
         {R"({"at":123456789012345678901234567890})", R"({"at":123456789012345678901234567890})"},
         {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A recorder for each case, put in place before make() captures it, so signals of earlier
        // cases do not count here.
        rec = std::make_shared<Recorder>();
        std::vector<FakeResponse> answers;
        for (const auto& b : c.bodies)
            answers.push_back(body(b));
        serve(answers);
        auto poller = make();
        for (std::size_t i = 0; i < c.bodies.size(); ++i) {
            poller->_poll_once();
            EXPECT_EQ(poller->last_error(), "") << "pass " << i;
        }
        const auto received = rec->received();
        // Has to be an ASSERT: the loop below uses the index to look into handed_on as well, and
        // must not run with differing lengths.
        ASSERT_EQ(received.size(), c.handed_on.size());
        for (std::size_t i = 0; i < received.size(); ++i)
            EXPECT_EQ(received[i], json::parse(c.bodies[c.handed_on[i]]));
        EXPECT_EQ(SignalPollerTestAccess::active_idx(*poller), 0u) << "a good answer never switches the endpoint";
    }
}

TEST_F(SignalPollerTest, GoodAnswerThatIsNoObjectConnectsButHandsNothingOn) {
    // The 500 in second place leaves an error behind, so that the empty list after it can be seen
    // to clear it.
    serve({body(R"({"at":"A"})"), body("{}", 500), body("[]"), body(R"("text")"), body(R"({"at":"A"})")});
    auto poller = make();
    poller->_poll_once();
    // The time-to-live is 5 s by default, so 10 s are enough to end the connected state that the
    // first answer brought.
    clock->advance(10); // the first answer's connection has lapsed
    poller->_poll_once();
    ASSERT_EQ(poller->last_error(), "http_500");
    EXPECT_FALSE(poller->is_connected());

    poller->_poll_once(); // []
    EXPECT_TRUE(poller->is_connected());
    EXPECT_EQ(poller->last_error(), "");
    poller->_poll_once(); // "text"
    // Unlike an object without identity, an answer that is no object leaves the remembered
    // identity alone.
    EXPECT_EQ(SignalPollerTestAccess::last_at(*poller), json("A"));
    poller->_poll_once(); // the earlier identity again: still a duplicate
    EXPECT_EQ(rec->received().size(), 1u);
}

TEST_F(SignalPollerTest, FailedPassesRecordTheMessageSwitchEndpointAndKeepState) {
    struct Case {
        std::string name;
        FakeResponse answer;
        std::string message_part; // empty: any decoder message
    };
    // The bodies with 500 and 204 show that the status is judged first: valid JSON under a 500 is
    // not used, and a 204 fails although it is a success code. The unclosed run of braces is a
    // syntax error from its second character on, so the nesting message expected for it has to
    // come from a check that acts ahead of the parser's own complaint.
    const std::vector<Case> cases = {
        {"204", body("", 204), "http_204"},
        {"500", body(R"({"at":"A"})", 500), "http_500"},
        {"404", body("not found", 404), "http_404"},
        {"empty body", body(""), ""},
        {"not json", body("<html>hi</html>"), ""},
        {"truncated json", body(R"({"at":"A")"), ""},
        {"number out of range", body(R"({"at":"A","x":1e400})"), ""},
        {"deep nesting", body(nested_arrays(100000)), "nested deeper"},
        {"deep nesting inside an object", body(R"({"at":"A","x":)" + nested_arrays(100000) + "}"), "nested deeper"},
        {"deep nesting that never closes", body(std::string(4'000'000, '{')), "nested deeper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec = std::make_shared<Recorder>();
        serve({c.answer});
        // A new poller for each case starts at index 0 with no identity, which the checks for
        // index 1 and null below depend on.
        auto poller = make();
        poller->_poll_once();
        const std::string err = poller->last_error();
        EXPECT_FALSE(err.empty());
        // Status messages are compared whole, the nesting message only in part. With an empty
        // message_part the check above, that there is some message, is all that is asked.
        if (c.message_part.starts_with("http_")) {
            EXPECT_EQ(err, c.message_part);
        } else if (!c.message_part.empty()) {
            EXPECT_THAT(err, HasSubstr(c.message_part));
        }
        EXPECT_EQ(SignalPollerTestAccess::active_idx(*poller), 1u);
        EXPECT_FALSE(poller->is_connected());
        EXPECT_TRUE(SignalPollerTestAccess::last_at(*poller).is_null());
        EXPECT_TRUE(rec->received().empty());
    }
}

TEST_F(SignalPollerTest, AcceptsLargeAndOddButWellFormedAnswers) {
    const std::string brackets_in_text(5000, '[');
    // Nesting of about 200 levels must pass while the 100000 of the failure test must not. The
    // 5000 brackets in the second body sit inside a text, so a depth count that overlooked quotes
    // or misread the escapes would take them for 5000 levels.
    const std::vector<std::string> bodies = {
        R"({"at":"A","x":)" + nested_arrays(200) + "}",
        // Brackets inside texts, after an escaped quote and before an escaped backslash, are no nesting.
        R"({"at":"B","note":"\")" + brackets_in_text + R"(\\"})",
        R"({"at":"C","blob":")" + std::string(8'000'000, 'x') + R"("})",
    };
    std::vector<FakeResponse> answers;
    for (const auto& b : bodies)
        answers.push_back(body(b));
    serve(answers);
    auto poller = make();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        poller->_poll_once();
        EXPECT_EQ(poller->last_error(), "") << "pass " << i;
    }
    const auto received = rec->received();
    ASSERT_EQ(received.size(), 3u);
    // The escapes are decoded by now: the text is one quote, the brackets, then one backslash.
    EXPECT_EQ(received[1]["note"], "\"" + brackets_in_text + "\\");
    // Compares the length through a reference, which avoids copying the 8 MB and printing them if
    // the check fails.
    EXPECT_EQ(received[2]["blob"].get_ref<const std::string&>().size(), 8'000'000u);
}

// A well-formed signal past the common answer cap is not read to its end: nothing is handed on and the
// site does not count as answering.
TEST_F(SignalPollerTest, AnAnswerBeyondTheCapDeliversNothing) {
    // The padding alone is as long as the cap, so the keys and quotes around it push the answer
    // over.
    serve({body(R"({"signal":"BUY","at":"2024-05-01T10:00:00Z","pad":")" + std::string(MAX_ANSWER_BYTES, 'x') +
                R"("})")});
    // Time enough to serve it on a loaded machine under a sanitizer: the cap, not the clock, must end it.
    auto poller = make(site.base_url(), 1.2, 5.0, 30.0);
    poller->_poll_once();

    EXPECT_EQ(site.requests().size(), 1u);
    EXPECT_TRUE(rec->received().empty());
    EXPECT_FALSE(poller->is_connected());
    EXPECT_THAT(poller->last_error(), HasSubstr("answer larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes"));
    EXPECT_TRUE(SignalPollerTestAccess::last_at(*poller).is_null());
    EXPECT_EQ(SignalPollerTestAccess::active_idx(*poller), 1u);
}

// Pins the order within a pass: the answer counts as received and its identity is stored first,
// then the callback runs. A signal whose callback threw is therefore not offered again while the
// site repeats the same identity.
TEST_F(SignalPollerTest, FailingCallbackFailsThePassButTheSiteStillCountsAsAnswering) {
    serve({body(R"({"at":"A"})")});
    auto poller = make();
    // Takes effect although the poller already exists, because its callback looks up the hook in
    // the shared recorder on each call.
    rec->on_signal_hook = [](const json&) { throw std::runtime_error("queue refused"); };
    poller->_poll_once();
    EXPECT_EQ(poller->last_error(), "queue refused");
    EXPECT_EQ(SignalPollerTestAccess::active_idx(*poller), 1u);
    EXPECT_TRUE(poller->is_connected());
    EXPECT_EQ(SignalPollerTestAccess::last_at(*poller), json("A")); // taken before the callback ran

    // An int is no std::exception and carries no message, so a fixed text stands in for one.
    rec->on_signal_hook = [](const json&) { throw 42; };
    // A new identity is needed here: "A" is already remembered, so a repeat would be dropped
    // before it reached the hook.
    serve({body(R"({"at":"B"})")});
    poller->_poll_once();
    EXPECT_EQ(poller->last_error(), "unknown error");
    // The second failure moves the index from 1 back to 0; there are two endpoints and they take
    // turns.
    EXPECT_EQ(SignalPollerTestAccess::active_idx(*poller), 0u);
}

// Pass 1 fails on the primary and switches. Passes 2 and 3 succeed on the secondary and stay
// there, pass 4 fails on it and switches back, and pass 5 asks the primary again. One pass asks
// one endpoint; the other is tried only in the next pass.
TEST_F(SignalPollerTest, FallsBackToTheOtherEndpointAndStaysOnTheOneThatAnswers) {
    int secondary_calls = 0;
    site.on("GET", PRIMARY, [](const RecordedRequest&) { return body("", 502); });
    site.on("GET", SECONDARY,
            [&](const RecordedRequest&) { return ++secondary_calls <= 2 ? body(R"({"at":"A"})") : body("", 503); });
    auto poller = make();
    for (int i = 0; i < 5; ++i)
        poller->_poll_once();
    EXPECT_THAT(paths(), ::testing::ElementsAre(PRIMARY, SECONDARY, SECONDARY, SECONDARY, PRIMARY));
    EXPECT_EQ(poller->last_error(), "http_502");
    // The secondary's two good answers share the identity "A", so only the first is handed on.
    EXPECT_EQ(rec->received().size(), 1u);
}

TEST_F(SignalPollerTest, LogsFailuresOnlyInSecondsDivisibleByFive) {
    serve({body("", 503)});
    auto poller = make();
    poller->_poll_once(); // second ...001
    EXPECT_EQ(poller->last_error(), "http_503");
    EXPECT_EQ(SignalPollerTestAccess::active_idx(*poller), 1u);
    EXPECT_TRUE(rec->log().empty());

    // The clock's whole second decides: 005.9 counts as 5 and is logged, 009.99 counts as 9 and is
    // not, 010.0 is logged again. Rounding would turn 009.99 into 10 and add a third line.
    clock->set(1'700'000'005.9);
    poller->_poll_once();
    clock->set(1'700'000'009.99);
    poller->_poll_once();
    clock->set(1'700'000'010.0);
    poller->_poll_once();
    // Both lines name the same endpoint because the silent passes switch too: passes 1 to 4 move
    // the index to 1, 0, 1, 0, and passes 2 and 4 are the logged ones.
    EXPECT_THAT(rec->log(), ::testing::ElementsAre("⚠️ SignalPoller ERR: http_503 (switch -> /api/latest)",
                                                   "⚠️ SignalPoller ERR: http_503 (switch -> /api/latest)"));
}

TEST_F(SignalPollerTest, SiteThatDoesNotAnswerFailsThePass) {
    // Takes a port that was just in use and closes its server, so that nobody is listening there
    // when the poller connects.
    int closed_port = 0;
    {
        FakeHttpServer gone;
        closed_port = gone.port();
    }
    auto refused = make("http://127.0.0.1:" + std::to_string(closed_port));
    refused->_poll_once();
    EXPECT_FALSE(refused->last_error().empty());
    EXPECT_EQ(SignalPollerTestAccess::active_idx(*refused), 1u);

    FakeResponse slow = body(R"({"at":"A"})");
    // The answer takes 1 s and the poller's timeout is 0.2 s. A pass shorter than 0.9 s can only
    // have been ended by the timeout, not by the answer.
    slow.delay_s = 1.0;
    serve({slow});
    auto poller = make(site.base_url(), 1.2, 5.0, 0.2);
    const auto started = std::chrono::steady_clock::now();
    poller->_poll_once();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(took, 0.9);
    EXPECT_FALSE(poller->last_error().empty());
    EXPECT_EQ(SignalPollerTestAccess::active_idx(*poller), 1u);
    EXPECT_TRUE(rec->received().empty());
}

TEST_F(SignalPollerTest, OnlyATrustedSiteForTheRightHostCountsAsAnswering) {
    // Each case presents its own certificate setup and says in connects whether the client should
    // accept it.
    for (const auto& c : pellomar::testing::standard_tls_cases()) {
        SCOPED_TRACE(c.name);
        pellomar::testing::TlsFake fake(c);
        fake.server().on_default([](const RecordedRequest&) { return body(R"({"signal":"buy","at":"A"})"); });
        auto poller = make(fake.base_url(), 1.2, 5.0, 5.0, fake.ca_file());
        poller->_poll_once();
        EXPECT_EQ(poller->is_connected(), c.connects);
        if (c.connects) {
            EXPECT_EQ(poller->last_error(), "");
            EXPECT_EQ(rec->received().size(), 1u);
            // The recorder is shared by all cases here, so it is emptied to let the next accepting
            // case count to one again. No poll thread runs, hence no lock.
            rec->signals.clear();
        } else {
            EXPECT_THAT(poller->last_error(), HasSubstr("SSL"));
            EXPECT_TRUE(rec->received().empty());
            // The connection fails during the TLS handshake, before any request is sent, so the
            // server has nothing on record.
            EXPECT_TRUE(fake.server().requests().empty());
        }
    }
}

// A cut message marks how much was left out; the log line stays a few kilobytes.
TEST_F(SignalPollerTest, AFailureQuotingALongAnswerIsCutInTheLogLine) {
    serve({body(R"([")" + std::string(200'000, 'q') + R"(\u00zz"])")});
    // A second divisible by five, as otherwise the failure would not be logged at all.
    clock->set(1'700'000'005.0);
    auto poller = make();
    poller->_poll_once();
    ASSERT_EQ(rec->log().size(), 1u);
    EXPECT_LT(rec->log()[0].size(), 5000u);
    EXPECT_THAT(rec->log()[0], HasSubstr("more bytes]"));
    EXPECT_LT(poller->last_error().size(), 5000u);
}

TEST_F(SignalPollerTest, FollowsRedirects) {
    site.on("GET", PRIMARY, [&](const RecordedRequest&) {
        return FakeResponse{302, "", "text/plain", {{"Location", site.base_url() + "/moved"}}, 0.0};
    });
    site.on("GET", "/moved", [](const RecordedRequest&) { return body(R"({"at":"A"})"); });
    auto poller = make();
    poller->_poll_once();
    EXPECT_EQ(poller->last_error(), "");
    EXPECT_EQ(rec->received().size(), 1u);
    // Both hops belong to a single pass. The redirect is no failure, or the second request would
    // have gone to SECONDARY.
    EXPECT_THAT(paths(), ::testing::ElementsAre(PRIMARY, "/moved"));
}

// A signal that arrived unencrypted could come from anyone on the way: an https site that redirects to
// http delivers nothing, and the plain server is never asked.
TEST_F(SignalPollerTest, ARedirectFromAnHttpsSiteToPlainHttpDeliversNothing) {
    // The first case has to be one whose certificate the client accepts; otherwise the handshake
    // would fail and the redirect would never be seen.
    pellomar::testing::TlsFake secure(pellomar::testing::standard_tls_cases()[0]);
    // The plain site has a valid signal ready, so following the redirect would show up as a
    // delivery.
    site.on_default([](const RecordedRequest&) { return body(R"({"signal":"buy","at":"A"})"); });
    secure.server().on_default([&](const RecordedRequest& r) {
        return FakeResponse{302, "", "text/plain", {{"Location", site.base_url() + r.path}}, 0.0};
    });
    auto poller = make(secure.base_url(), 1.2, 5.0, 5.0, secure.ca_file());
    poller->_poll_once();

    EXPECT_EQ(secure.server().request_lines(), std::vector<std::string>{"GET " + PRIMARY});
    EXPECT_TRUE(site.requests().empty());
    EXPECT_TRUE(rec->received().empty());
    EXPECT_FALSE(poller->is_connected());
    EXPECT_THAT(poller->last_error(), HasSubstr("Protocol \"http\""));
    EXPECT_EQ(SignalPollerTestAccess::active_idx(*poller), 1u);
}

TEST_F(SignalPollerTest, ConnectedUpToExactlyTheTimeToLive) {
    // A quarter second and whole-second steps are exact in a double, so the age below is exactly
    // 2.0 s and really tests the boundary.
    clock->set(1'700'000'000.25);
    serve({body(R"({"at":"A"})"), body("", 500)});
    auto poller = make(site.base_url(), 1.2, 2.0);
    EXPECT_FALSE(poller->is_connected());
    EXPECT_EQ(poller->last_error(), "");

    poller->_poll_once();
    clock->advance(1.0);
    poller->_poll_once(); // a failure does not end the connected state
    clock->advance(1.0);
    EXPECT_TRUE(poller->is_connected());
    // A microsecond is still larger than the gap between neighbouring doubles at this size, about
    // 0.24 microseconds, so the clock does move past the limit.
    clock->advance(0.000001);
    EXPECT_FALSE(poller->is_connected());

    // Near the epoch "now - 0" is within the time-to-live, yet nothing has answered.
    clock->set(1.0);
    EXPECT_FALSE(make()->is_connected());
}

TEST_F(SignalPollerTest, ThreadPollsWithPausesUntilStoppedAndKeepsThePollerAlive) {
    serve({body(R"({"at":"A"})"), body("", 500), body(R"({"at":"A"})")});
    auto poller = make();
    poller->start();
    ASSERT_TRUE(eventually([&] { return site.requests().size() >= 3; }));
    poller->start(); // still running: no second thread
    EXPECT_TRUE(poller->is_connected());

    // A weak reference lets the test watch the poller's lifetime without prolonging it.
    std::weak_ptr<SignalPoller> weak = poller;
    poller.reset();
    const std::size_t seen = site.requests().size();
    // One more request might already have been under way when the test let go of the poller; a
    // second one shows that the thread carries on by itself.
    ASSERT_TRUE(eventually([&] { return site.requests().size() >= seen + 2; })) << "the thread keeps the poller";

    weak.lock()->stop();
    ASSERT_TRUE(eventually([&] { return weak.expired(); })) << "the thread ends and lets the poller go";
    // Read after the poller is gone, when the thread can add no more passes. The tolerance below
    // allows for rounding in the sum of many pauses.
    const std::size_t passes = site.requests().size();
    EXPECT_NEAR(clock->slept(), static_cast<double>(passes) * 1.2, 1e-6) << "one pause after every pass";
    // Exactly one start line also shows that the second start() launched nothing.
    EXPECT_THAT(rec->log(), ::testing::ElementsAre("📡 SignalPoller ON — " + site.base_url()));
    EXPECT_EQ(rec->received().size(), 1u);
}

// A stop is lasting: start() does not take it back, so the new thread logs its start line, sees
// the flag and leaves without a request.
TEST_F(SignalPollerTest, StartAfterStopEndsAtOnceWithoutPolling) {
    serve({body(R"({"at":"A"})")});
    auto poller = make();
    poller->start();
    ASSERT_TRUE(eventually([&] { return !site.requests().empty(); }));
    poller->stop();
    // Starting again only takes once the old thread has ended; its successor logs and leaves.
    ASSERT_TRUE(eventually([&] {
        poller->start();
        return rec->count_lines_starting("📡 SignalPoller ON") >= 2;
    }));
    const std::size_t passes = site.requests().size();
    // A count of one means that the thread has dropped its reference and only the test's own is
    // left, so no request can still follow.
    ASSERT_TRUE(eventually([&] { return poller.use_count() == 1; }));
    EXPECT_EQ(site.requests().size(), passes);
}

TEST(SignalPoller, StartNeedsASharedOwner) {
    // Lives on the stack, so there is no shared owner whose reference the thread could hold. The
    // callbacks may be null because start() throws before anything could call them.
    SignalPoller poller("http://127.0.0.1:1", nullptr, nullptr, 1.2, 5.0, PollerOptions{});
    EXPECT_THROW(poller.start(), std::runtime_error);
}

} // namespace
