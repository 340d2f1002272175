#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "src/pool/pool_poller.hpp"
#include "tests/pool-bridge/bridge_process.hpp"
#include "tests/support/fake_time.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string SHARE = "00" + std::string(126, 'f');
const std::string BLOCK = "0000" + std::string(124, 'f');
const std::string H1 = std::string(63, '1') + "a";
const std::string H2 = std::string(63, '2') + "b";

json tmpl(const std::string& id, const std::string& mining_hash, const std::string& share = SHARE) {
    return {{"job_id", id},       {"mining_hash", mining_hash}, {"share_target", share}, {"block_target", BLOCK},
            {"nonce_prefix", "0a0b0c0d"}, {"height", 5}, {"share_difficulty", "12.5"}, {"net_difficulty", 99}};
}

// A bridge fault that answers the next job request with this template.
std::string serve(const json& result) {
    return "getwork:reply:200:" + json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        lines.push_back(text.substr(start, lf - start));
    return lines;
}

std::vector<json> logged_requests(const std::filesystem::path& log) {
    std::vector<json> requests;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) requests.push_back(json::parse(json::parse(line)["body"].get<std::string>()));
    return requests;
}

struct Poller {
    // `user_url`: the user client's URL in place of the bridge's own.
    explicit Poller(const BridgeProcess& bridge, bool with_dev = false, double hint = 0.0,
                    std::optional<std::string> user_url = std::nullopt)
        : stats(std::make_shared<MinerStats>()),
          queue(std::make_shared<SubmitQueue>(stats, 64)),
          stop(std::make_shared<std::atomic<bool>>(false)) {
        auto clients = std::make_shared<SessionClients>();
        clients->user = pool_client_new(user_url.value_or(bridge.url()), "qzUser", "rig", 5s, false);
        if (with_dev) clients->dev = pool_client_new(bridge.url(), "qzDev", "dev", 5s, true);
        context.clients = clients;
        context.mining.slot = std::make_shared<JobSlot>(time.clock());
        context.mining.stats = stats;
        context.mining.stop_flag = stop;
        context.wait_ms = 100;
        context.mining.queue = queue;
        context.meter = std::make_shared<HashrateMeter>(hint, std::make_shared<HashCounters>(1), time.now());
        context.devfee = with_dev ? std::make_shared<DevFeeState>("qzDev", 100, time.now())
                                  : std::make_shared<DevFeeState>(std::nullopt, 1, time.now());  // the dev fee off
        context.clock = time.clock();
        context.sleep = time.sleeper();
    }

    // Sets the stop flag from the poller's own next sleep once `condition`
    // holds, so the poller stops at a known point.
    void stop_when(std::function<bool()> condition) {
        time.on_sleep([this, condition = std::move(condition)] {
            if (condition()) *stop = true;
        });
    }

    // Runs the poller until `done` holds (checked every few real
    // milliseconds, at most a minute), then stops it; returns its output.
    std::string run_until(const std::function<bool()>& done) {
        testing::internal::CaptureStdout();
        std::thread thread([this] { pool_poller(context); });
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        *stop = true;
        thread.join();
        return testing::internal::GetCapturedStdout();
    }

    FakeTime time;
    std::shared_ptr<MinerStats> stats;
    std::shared_ptr<SubmitQueue> queue;
    std::shared_ptr<std::atomic<bool>> stop;
    PollerContext context;
};

std::filesystem::path temp_log(const std::string& name) {
    const auto dir = std::filesystem::path(testing::TempDir()) / "ovik_poller";
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir / name);
    return dir / name;
}

}  // namespace

TEST(PoolPoller, RequestParamsNameTheJobOfThisSessionAndAUsableRate) {
    const auto client = pool_client_new("http://127.0.0.1:9", "qzA", "rig", 1s, false);
    const Job user_job{std::nullopt, "u#1", "", "", {}, {}, {}, {}, false};
    struct Case {
        const Job* cur;
        bool session_is_dev;
        std::optional<double> rate;
        json expected_extra;
    };
    const Case cases[] = {
        {nullptr, false, std::nullopt, json::object()},
        {&user_job, false, std::nullopt, {{"current_job_id", "u#1"}}},
        {&user_job, true, std::nullopt, json::object()},
        {nullptr, false, 0.7, json::object()},
        {nullptr, false, 1.0, {{"hashrate", 1.0}}},
        {nullptr, false, 2.5e6, {{"hashrate", 2.5e6}}},
        {nullptr, false, std::numeric_limits<double>::infinity(), json::object()},
        {nullptr, false, std::numeric_limits<double>::quiet_NaN(), json::object()},
    };
    for (const Case& c : cases) {
        json expected = {{"address", "qzA"}, {"worker", "rig"}, {"wait_ms", 250}};
        expected.update(c.expected_extra);
        EXPECT_EQ(template_request_params(*client, 250, c.cur, c.session_is_dev, c.rate), expected)
            << expected.dump();
    }
}

TEST(PoolPoller, ClassifiesEachChangeOfJob) {
    const auto log = temp_log("classify.jsonl");
    BridgeProcess bridge({"--log-requests", log.string(), "--fault", serve(tmpl("t#1", H1)), "--fault",
                          serve(tmpl("t#1", H1)), "--fault", serve(tmpl("t#2", H1)), "--fault",
                          serve(tmpl("t#2", H1, "01" + std::string(126, 'f'))), "--fault", serve(tmpl("t#2", H2)),
                          "--fault", serve(tmpl("u#1", H2))});
    Poller poller(bridge, false, 5.0);
    // A second per sleep: every job line is shown, none is a second after the last.
    poller.context.sleep = [&](std::chrono::steady_clock::duration) { poller.time.advance(1s); };
    const std::string out = poller.run_until([&] { return poller.stats->jobs_received >= 7; });
    const std::vector<std::string> expected = {
        "[pool] job t#1 [user] (new) height 5 share diff 12.5 / net 99 prefix 0a0b0c0d hash 1111111111111111…",
        "[pool] job t#2 [user] (same template, share difficulty updated — counter kept) height 5 share diff 12.5 / "
        "net 99 prefix 0a0b0c0d hash 1111111111111111…",
        "[pool] job t#2 [user] (target/prefix updated) height 5 share diff 12.5 / net 99 prefix 0a0b0c0d hash "
        "1111111111111111…",
        "[pool] job t#2 [user] (new) height 5 share diff 12.5 / net 99 prefix 0a0b0c0d hash 2222222222222222…",
        "[pool] job u#1 [user] (new) height 5 share diff 12.5 / net 99 prefix 0a0b0c0d hash 2222222222222222…",
    };
    const auto lines = lines_of(out);
    ASSERT_GE(lines.size(), 6u) << out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected);
    EXPECT_TRUE(lines[5].find("(new)") != std::string::npos) << lines[5];  // the bridge's own job
    EXPECT_EQ(poller.stats->jobs_changed.load(), 6u);
    EXPECT_EQ(lines.size(), 6u) << "identical re-deliveries print nothing";

    const auto requests = logged_requests(log);
    ASSERT_GE(requests.size(), 3u);
    EXPECT_FALSE(requests[0]["params"].contains("current_job_id"));
    EXPECT_EQ(requests[1]["params"]["current_job_id"], "t#1");
    EXPECT_EQ(requests[0]["params"]["hashrate"], 5.0);  // the hint, no counts yet
    EXPECT_EQ(requests[0]["params"]["wait_ms"], 100);
    EXPECT_EQ(requests[0]["params"]["address"], "qzUser");
}

TEST(PoolPoller, SessionChangeUsesTheDevClientWithoutTheCurrentId) {
    const auto log = temp_log("session.jsonl");
    BridgeProcess bridge({"--log-requests", log.string()});
    Poller poller(bridge, true);
    // Into the dev window once: a slow poller still on its first job must
    // not be carried past the window by a second advance.
    bool advanced = false;
    std::string out = poller.run_until([&] {
        if (!advanced && poller.stats->jobs_received == 1) {
            poller.time.advance(99s);  // the user part of a 100 s period
            advanced = true;
        }
        return poller.stats->jobs_changed >= 2;
    });
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_NE(lines[0].find("[user] (new)"), std::string::npos);
    EXPECT_NE(lines[1].find("[dev] (dev fee session)"), std::string::npos);
    EXPECT_TRUE(job_slot_get(*poller.context.mining.slot).second->is_dev);
    for (const json& request : logged_requests(log)) {
        if (request["params"]["address"] != "qzDev") continue;
        EXPECT_EQ(request["params"]["worker"], "dev");
        EXPECT_FALSE(request["params"].contains("current_job_id"));
        EXPECT_FALSE(request["params"].contains("hashrate"));  // no counts and no hint
        break;
    }
}

TEST(PoolPoller, NoWorkPausesTheGpus) {
    BridgeProcess bridge({"--fault", serve(tmpl("t#1", H1)), "--fault", "getwork:no-work:20", "--fault",
                          "getwork:no-work", "--fault", "getwork:no-work:300", "--fault",
                          serve(tmpl("t#1", H1)) + "@*"});
    Poller poller(bridge);
    poller.stop_when([&] { return poller.stats->jobs_changed >= 2; });
    const std::string out = poller.run_until([&] { return poller.stop->load(); });
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                                 "[pool] job t#1 [user] (new) height 5 share diff 12.5 / net 99 prefix 0a0b0c0d hash "
                                 "1111111111111111…",
                                 "[pool] no job available (-32011) — GPUs paused, retry in 250 ms (the pool "
                                 "asked 20 ms)",
                                 "[pool] job t#1 [user] (new) height 5 share diff 12.5 / net 99 prefix 0a0b0c0d hash "
                                 "1111111111111111…",
                             }));
    // 20 ms raised to 250 ms, the default 500 ms, 300 ms, then the first
    // slice of the pause after the job is served again, where the test stops.
    EXPECT_EQ(poller.time.slept(), 1100ms);
    EXPECT_EQ(job_slot_get(*poller.context.mining.slot).first, 3u);  // installed, cleared, installed
    EXPECT_EQ(poller.stats->net_errors.load(), 0u);
}

// A pool's hint is followed up to 10 s; a longer one (once it read as -1 ms
// and asked at once, then as 292 years and never asked again) waits 10 s,
// and the line gives both figures.
TEST(PoolPoller, RetryHintsAreHeldAtTenSeconds) {
    struct Case {
        std::string hint;
        std::string shown;
        std::chrono::milliseconds waited;
    };
    const Case cases[] = {
        {"10000", "retry in 10000 ms", 10s},
        {"10001", "retry in 10000 ms (the pool asked 10001 ms)", 10s},
        {"18446744073709551615", "retry in 10000 ms (the pool asked 18446744073709551615 ms)", 10s},
    };
    for (const Case& c : cases) {
        BridgeProcess bridge({"--fault", serve(tmpl("t#1", H1)), "--fault", "getwork:no-work:" + c.hint, "--fault",
                              serve(tmpl("t#1", H1)) + "@*"});
        Poller poller(bridge);
        poller.stop_when([&] { return poller.stats->jobs_changed >= 2; });
        const std::string out = poller.run_until([&] { return poller.stop->load(); });
        const auto lines = lines_of(out);
        ASSERT_EQ(lines.size(), 3u) << out;
        EXPECT_EQ(lines[1], "[pool] no job available (-32011) — GPUs paused, " + c.shown);
        EXPECT_EQ(poller.time.slept(), c.waited + 50ms) << c.hint;  // and the pause's first slice
    }
}

// A pool that does not hold the long-poll is asked four times a second at
// most: once thousands of times, a core spinning. Ten seconds of fake time:
// requests at 0, 0 (the long-poll after the first job), then every 250 ms.
TEST(PoolPoller, PacesAPoolThatDoesNotHold) {
    struct Case {
        const char* what;
        std::vector<std::string> bridge_args;
        std::uint64_t wait_ms = 100;
        // On the real clock, for 2.5 s: the answer's own time counts, as a
        // hold's would. Otherwise for 10 s of the poller's sleeps.
        bool real_time = false;
    };
    const Case cases[] = {
        {"the same job at once", {"--max-wait-ms", "0"}},
        {"no job, retry in 0 ms", {"--fault", "getwork:no-work:0@*"}},
        {"a new job in every answer", {"--rotate-every-answer"}},
        // The pool holds each request the 1 ms asked: not the floor's hold.
        {"a wait of 1 ms, held as asked", {}, 1, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.bridge_args;
        args.push_back("--no-delay");
        BridgeProcess bridge(args);
        Poller poller(bridge);
        poller.context.wait_ms = c.wait_ms;
        if (c.real_time) {
            poller.context.clock = steady_now;
            poller.context.sleep = steady_sleep;
            const auto end = std::chrono::steady_clock::now() + 2500ms;
            poller.run_until([&] { return std::chrono::steady_clock::now() >= end; });
            const std::uint64_t requests = bridge.counters().getwork;
            EXPECT_LE(requests, 12u) << c.what << ": four a second at most";
            EXPECT_GE(requests, 2u) << c.what;
            continue;
        }
        poller.stop_when([&] { return poller.time.slept() >= 10s; });
        poller.run_until([&] { return poller.stop->load(); });
        const std::uint64_t requests = bridge.counters().getwork;
        EXPECT_LE(requests, 42u) << c.what;
        EXPECT_GE(requests, 38u) << c.what;
    }
}

// A pool that holds each long-poll as long as asked (300 ms, real time
// here, past the floor) is asked again at once: the poller never sleeps.
TEST(PoolPoller, AsksAgainAtOnceWhenThePoolHeld) {
    BridgeProcess bridge;
    Poller poller(bridge);
    poller.context.wait_ms = 300;
    poller.context.clock = steady_now;
    poller.run_until([&] { return poller.stats->jobs_received >= 4; });
    EXPECT_GE(poller.stats->jobs_received.load(), 4u);
    EXPECT_EQ(poller.time.slept(), 0ms);
}

// A new job in every answer, one every 250 ms once paced: one job line a
// second, the jobs between counted in one line before the next.
TEST(PoolPoller, ShowsOneJobLineASecondAndCountsTheOthers) {
    BridgeProcess bridge({"--rotate-every-answer", "--no-delay"});
    Poller poller(bridge);
    poller.stop_when([&] { return poller.time.slept() >= 10s; });
    const std::string out = poller.run_until([&] { return poller.stop->load(); });
    const auto lines = lines_of(out);
    ASSERT_GE(lines.size(), 4u) << out;
    EXPECT_TRUE(lines[0].starts_with("[pool] job 2#")) << lines[0];  // the first rotation
    EXPECT_EQ(lines[1], "[pool] 4 more jobs in the last 1.0 s (job lines shown once a second at most)");
    EXPECT_TRUE(lines[2].starts_with("[pool] job 7#")) << lines[2];
    EXPECT_EQ(lines[3], "[pool] 3 more jobs in the last 1.0 s (job lines shown once a second at most)");
    std::uint64_t shown = 0, counted = 0;
    for (const std::string& line : lines) {
        unsigned n = 0;
        if (line.starts_with("[pool] job ")) ++shown;
        else if (std::sscanf(line.c_str(), "[pool] %u more jobs", &n) == 1) counted += n;
        else ADD_FAILURE() << line;
    }
    EXPECT_LE(shown, 11u);
    EXPECT_GE(poller.stats->jobs_changed.load(), 40u);
    EXPECT_LE(poller.stats->jobs_changed.load() - shown - counted, 3u) << "only the last second's are not counted yet";
}

TEST(PoolPoller, TransportFailuresBackOffAndWarnOnce) {
    BridgeProcess bridge({"--fault", "getwork:reply:503:down@10", "--fault", serve(tmpl("t#1", H1)), "--fault",
                          "getwork:reply:503:down@*"});
    Poller poller(bridge);
    poller.stop_when([&] { return poller.stats->net_errors >= 11; });
    const std::string out = poller.run_until([&] { return poller.stop->load(); });
    // Failures at 0, 1, 3, 7, 15, 25 … 65 s; a line needs 5 s since the last.
    const std::string down = "[pool] getBlockTemplate: network: HTTP 503: down — retry in ";
    const std::vector<std::string> expected = {
        down + "1 s",
        down + "8 s",
        down + "10 s",
        "[pool] NO JOB EVER RECEIVED from " + bridge.url() + " — nothing is being mined.",
        "[pool] check, in this order:",
        "[pool]   1. the pool URL: it must be the getwork endpoint given by the pool",
        "[pool]      (a website hostname behind an HTTP proxy does NOT relay this port)",
        "[pool]   2. the port is open from this machine: curl -sv <url> (or telnet host port)",
        "[pool]   3. the address passed to --address starts with qz and is yours",
        "[pool] the miner keeps retrying; this message is printed once.",
        down + "10 s",
        down + "10 s",
        down + "10 s",
        down + "10 s",
        down + "10 s",
        "[pool] job t#1 [user] (new) height 5 share diff 12.5 / net 99 prefix 0a0b0c0d hash 1111111111111111…",
        down + "1 s",  // a valid template reset the back-off
    };
    EXPECT_EQ(lines_of(out), expected);
    // 1 + 2 + 4 + 8 + 6 × 10 s, then the first 50 ms slice of the reset 1 s,
    // in which the test stops the poller.
    EXPECT_EQ(poller.time.slept(), 75s + 50ms);
}

TEST(PoolPoller, SixtySecondsWithoutAnswerDropTheJobButKeepBlocks) {
    BridgeProcess bridge({"--fault", serve(tmpl("t#1", H1)), "--fault", "getwork:reply:503:down@*"});
    Poller poller(bridge);
    const auto job = std::make_shared<const Job>(Job{std::nullopt, "t#1", "", "", {}, {}, {}, {}, false});
    // A block and a share found while the job is fresh, queued from the
    // poller's own first sleep (the back-off after the first unanswered
    // request, long before 60 s), however quickly the bridge answers.
    bool queued = false;
    poller.stop_when([&] {
        if (!queued && poller.stats->jobs_changed == 1) {
            for (bool block : {true, false}) {
                Share share{};
                share.job = job;
                share.is_block = block;
                share.nonce[0] = block;
                queue_push(*poller.queue, share, [](std::string_view) { return true; });
            }
            queued = true;
        }
        return poller.time.slept() > 70s;
    });
    const std::string out = poller.run_until([&] { return poller.stop->load(); });
    const auto lines = lines_of(out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[pool] unreachable for 60 s: job dropped, GPUs paused"), 1);
    EXPECT_EQ(out.find("NO JOB EVER RECEIVED"), std::string::npos);
    EXPECT_EQ(job_slot_get(*poller.context.mining.slot).second, nullptr);
    ASSERT_TRUE(queued);
    ASSERT_EQ(queue_len(*poller.queue), 1u);
    EXPECT_TRUE(poller.queue->shares.front().is_block);
}

TEST(PoolPoller, RefusedSignaturesKeepTheCurrentJob) {
    json refused = tmpl("t#2", H2);
    refused["sig"] = std::string(128, '0');
    BridgeProcess bridge({"--fault", serve(tmpl("t#1", H1)), "--fault", serve(refused) + "@*"});
    Poller poller(bridge);
    poller.stop_when([&] { return poller.stats->net_errors >= 4; });
    const std::string out = poller.run_until([&] { return poller.stop->load(); });
    const std::string block = "[pool] JOB REFUSED from " + bridge.url() +
                              ": signature does not verify with the OvikPool key.";
    const auto lines = lines_of(out);
    // Refusals at 0, 10, 20 and 30 s after the job: the block every 30 s at most.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), block), 2) << out;
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[pool] --require-signed-jobs refuses unsigned jobs. Nothing is being mined; retrying every "
                         "10 s."),
              2);
    EXPECT_EQ(job_slot_get(*poller.context.mining.slot).second->job_id, "t#1");
    EXPECT_EQ(job_slot_get(*poller.context.mining.slot).first, 1u);
}

// A password in the pool URL is sent as given (libcurl makes it the Basic
// credentials) and shown masked: in the refusal and in the warning that no
// job ever came. The refusal waits 10 s, then failures at 10, 11, 13 and
// 17 s: 15 s without an answer at the last.
TEST(PoolPoller, ShowsThePoolUrlWithoutItsPassword) {
    const auto log = temp_log("password.jsonl");
    json refused = tmpl("t#1", H1);
    refused["sig"] = std::string(128, '0');
    BridgeProcess bridge(
        {"--log-requests", log.string(), "--fault", serve(refused), "--fault", "getwork:reply:503:down@*"});
    const std::string host = bridge.url().substr(std::string("http://").size());
    Poller poller(bridge, false, 0.0, "http://miner:hunter2@" + host);
    poller.stop_when([&] { return poller.stats->net_errors >= 5; });
    const std::string out = poller.run_until([&] { return poller.stop->load(); });
    const std::string shown = "http://miner:***@" + host;
    EXPECT_NE(out.find("[pool] JOB REFUSED from " + shown + ": signature does not verify"), std::string::npos) << out;
    EXPECT_NE(out.find("[pool] NO JOB EVER RECEIVED from " + shown + " — nothing is being mined."), std::string::npos)
        << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    std::ifstream in(log);
    std::string first;
    ASSERT_TRUE(std::getline(in, first));
    EXPECT_EQ(json::parse(first)["headers"]["authorization"], "Basic bWluZXI6aHVudGVyMg==");  // miner:hunter2
}

TEST(PoolPoller, InvalidTemplatesAreReportedWithTheirJson) {
    json bad = tmpl("t#1", H1);
    bad.erase("job_id");
    BridgeProcess bridge({"--fault", serve(bad)});
    Poller poller(bridge);
    const std::string out = poller.run_until([&] { return poller.stats->jobs_received >= 1; });
    const auto lines = lines_of(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[pool] getBlockTemplate: network: invalid template: champ job_id absent (" + bad.dump() +
                            ") — retry in 1 s");
}

// The pool's long texts are cut in the lines and kept whole in the job: an
// id and a difficulty of a template, the copy of a template refused for its
// overlong id, a pool's error message. The failures come at 0, 1, 3 and
// 7 s; the lines at most every 5 s, so the first and the fourth failure are
// shown.
TEST(PoolPoller, CutsLongPoolTextsInItsLinesOnly) {
    const std::string long_id = std::string(900, 'j') + "#1";
    json job = tmpl(long_id, H1);
    job["share_difficulty"] = std::string(300, '9');
    const json bad = tmpl(std::string(100000, 'j') + "#2", H2);
    const std::string message = std::string(100000, 'm');
    const std::string refusal = R"(getwork:reply:200:{"error":{"code":-1,"message":")" + message + R"("}})";
    BridgeProcess bridge({"--fault", serve(job), "--fault", serve(bad), "--fault", refusal + "@*"});
    Poller poller(bridge);
    poller.stop_when([&] { return poller.stats->net_errors >= 4; });
    const std::string out = poller.run_until([&] { return poller.stop->load(); });
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 3u) << out.substr(0, 2000);
    EXPECT_EQ(lines[0], "[pool] job " + std::string(200, 'j') + "…[902 bytes in all] [user] (new) height 5 share diff " +
                            std::string(200, '9') + "…[300 bytes in all] / net 99 prefix 0a0b0c0d hash 1111111111111111…");
    EXPECT_EQ(lines[1], "[pool] getBlockTemplate: network: invalid template: job_id: expected at most 1024 bytes, "
                        "got 100002 (" +
                            bad.dump().substr(0, 2048) + "…[" + std::to_string(bad.dump().size()) +
                            " bytes in all]) — retry in 1 s");
    EXPECT_EQ(lines[2], "[pool] getBlockTemplate: RPC -1: " + std::string(200, 'm') +
                            "…[100000 bytes in all] — retry in 8 s");
    EXPECT_EQ(job_slot_get(*poller.context.mining.slot).second->job_id, long_id);
}

TEST(PoolPoller, ShowsThePoolsTextSafelyAndKeepsItsBytes) {
    const std::string hostile_id = std::string("J\0\x1b[31mRED\nX\xe2\x80\xae", 15) + "#1";
    json job = tmpl(hostile_id, H1);
    job["share_difficulty"] = "\x1b[2J\xc2\x9b";
    BridgeProcess bridge({"--fault", serve(job), "--fault", "getwork:reply:200:{\"x\":\"\xe2\x80\xae\xff\"}@*"});
    Poller poller(bridge);
    poller.stop_when([&] { return poller.stats->net_errors >= 1; });
    const std::string out = poller.run_until([&] { return poller.stop->load(); });
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_EQ(lines[0],
              "[pool] job J\\x00\\x1b[31mRED\\x0aX\\u202e#1 [user] (new) height 5 share diff \\u001b[2J\\u009b / net "
              "99 prefix 0a0b0c0d hash 1111111111111111…");
    // The parser's message quotes the bytes it stopped at: shown escaped and repaired.
    EXPECT_TRUE(lines[1].starts_with("[pool] getBlockTemplate: network: JSON illisible: Failed to read JSON: ")) << lines[1];
    EXPECT_NE(lines[1].find("last read: '\"\\u202e\xef\xbf\xbd'"), std::string::npos) << lines[1];
    // The job itself keeps the pool's bytes: compared and sent back as they came.
    EXPECT_EQ(job_slot_get(*poller.context.mining.slot).second->job_id, hostile_id);
    EXPECT_EQ(job_slot_get(*poller.context.mining.slot).second->share_difficulty, "\\u001b[2J\xc2\x9b");
}

TEST(PoolPoller, SeesTheStopFlagDuringABackOff) {
    BridgeProcess bridge({"--fault", "getwork:reply:503:down@*"});
    Poller poller(bridge);
    poller.context.clock = steady_now;
    poller.context.sleep = steady_sleep;
    testing::internal::CaptureStdout();
    std::thread thread([&] { pool_poller(poller.context); });
    while (poller.stats->net_errors < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);  // inside the 2 s back-off
    const auto stopped_at = std::chrono::steady_clock::now();
    *poller.stop = true;
    thread.join();
    testing::internal::GetCapturedStdout();
    // Well before the back-off's end, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
}

// Once the stop flag is set the poller installs and prints nothing: neither
// a job that arrives after it (a long-poll answered as the miner stops, or
// as the process ends) nor the failure of a long-poll the shutdown cuts off.
TEST(PoolPoller, InstallsNothingOnceStopping) {
    struct Case {
        const char* what;
        const char* fault;
        bool cut_off;  // the shutdown aborts the transfer in flight
    };
    const Case cases[] = {
        {"an answer after the stop", "getwork:delay:500@1", false},
        {"a long-poll cut off", "getwork:hang@1", true},
    };
    for (const Case& c : cases) {
        // The request log tells when the long-poll is in flight, without a
        // second request to the bridge beside it.
        const auto log = temp_log("stopping.jsonl");
        BridgeProcess bridge({"--fault", c.fault, "--log-requests", log.string()});
        Poller poller(bridge);
        testing::internal::CaptureStdout();
        std::thread thread([&] { pool_poller(poller.context); });
        std::error_code no_file;
        while (std::filesystem::file_size(log, no_file) == 0 || no_file) std::this_thread::sleep_for(5ms);
        *poller.stop = true;
        if (c.cut_off) poller.context.clients->abort_transfers();
        thread.join();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
        EXPECT_EQ(job_slot_get(*poller.context.mining.slot).second, nullptr) << c.what;
        EXPECT_EQ(poller.stats->jobs_received.load(), 0u) << c.what;
        EXPECT_EQ(poller.stats->net_errors.load(), 0u) << c.what;
    }
}
