/*
 * Checks the submit worker end to end against a real bridge process. Each test builds a Rig, which
 * starts the bridge with easy share and block targets and a request log, installs the bridge's
 * current job in a job slot, and wires a SubmitWorkerContext whose clock and sleeps come from
 * FakeTime. Shares of a wanted strength are made by searching nonces with the same Poseidon2 hash
 * and targets the bridge judges by, and the bridge's answers are scripted with --fault arguments.
 * Workers run while stdout is captured and are stopped with the stop flag, then queue_close. Tests
 * compare printed lines, per-session counters, fake time slept and the submissions the bridge
 * logged; a last test pins hash_difficulty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <thread>

#include "poseidon2-core/src/hash.hpp"
#include "src/base/hex.hpp"
#include "src/pool/job_template.hpp"
#include "src/pool/submit_worker.hpp"
#include "src/pow/target.hpp"
#include "tests/pool-bridge/bridge_process.hpp"
#include "tests/support/fake_time.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Set before anything paints, so that lines compare as plain text even on a terminal.
[[maybe_unused]] const bool PLAIN_CONSOLE = (::setenv("NO_COLOR", "1", 1), true);

// One hash in 16 makes a share and one in 256 a block, so nonces are found at once.
const std::string EASY_SHARE_TARGET = "0f" + std::string(126, 'f');
// Both targets are 2 + 126 = 128 hex digits, one per half-byte of a 64-byte hash, the width of
// Bytes64.
const std::string EASY_BLOCK_TARGET = "00" + std::string(126, 'f');

// Only byte 1 is set, so by the rule pinned in HashDifficulty the window starts at byte 1: its
// eight bytes read 2^56, the numerator is 2^(8·9) = 2^72, and 2^72 / 2^56 = 2^16.
const Bytes64 HASH_65536 = [] {  // difficulty 65536.000
    Bytes64 hash{};
    hash[1] = 0x01;
    return hash;
}();
// Used where a line must show "diff≈inf" and a hash printed as all zeros, whatever nonce the share
// carries.
const Bytes64 HASH_ZERO{};  // difficulty inf

// find_nonce tests the block target first, so a share-strength nonce meets the share target but
// never the block target, and a weak one meets neither.
enum class Strength { weak, share, block };  // against the bridge's targets

// The process id and a per-process counter give every Rig its own log path; any file left at that
// path is removed, so the log holds only this rig's requests.
std::filesystem::path temp_file() {
    static int serial = 0;
    const auto dir = std::filesystem::path(testing::TempDir()) / "ovik_submit_worker";
    std::filesystem::create_directories(dir);
    const auto path = dir / ("requests" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".jsonl");
    std::filesystem::remove(path);
    return path;
}

// A trailing newline adds no empty last element, but a blank line inside the text does: "a\n\nb\n"
// gives {"a", "", "b"}. BLOCK_LINES depends on those empty lines around the block banner.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // Keeps a last line that has no newline after it.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The search resumes after the inserted value, so a value that itself contains the token is not
// rewritten again and the loop always ends.
void replace_all(std::string& text, std::string_view token, std::string_view value) {
    for (std::size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += value.size())
        text.replace(at, token.size(), value);
}

// `pattern` with {job}, {nonce} and {nonce16} filled in; a "{*}" stands for any text.
bool line_matches(std::string pattern, const std::string& line, const Share& share) {
    // The nonce is hex-encoded once; {nonce16} takes its first 16 hex digits, matching the cut
    // nonce a duplicate line shows.
    const std::string nonce = hex_encode(share.nonce);
    replace_all(pattern, "{job}", share.job->job_id);
    replace_all(pattern, "{nonce16}", nonce.substr(0, 16));
    replace_all(pattern, "{nonce}", nonce);
    // Only the first "{*}" is a wildcard; a second one would have to appear literally in the line.
    const std::size_t star = pattern.find("{*}");
    if (star == std::string::npos) return line == pattern;
    const std::string_view head = std::string_view(pattern).substr(0, star);
    const std::string_view tail = std::string_view(pattern).substr(star + 3);
    // The length check stops head and tail from sharing characters: pattern "ab{*}ba" against
    // "aba" starts with "ab" and ends with "ba", but 3 < 2 + 2, so it is refused.
    return line.size() >= head.size() + tail.size() && line.starts_with(head) && line.ends_with(tail);
}

void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& patterns, const Share& share,
                  const std::string& what) {
    // The count is asserted first so the loop below never indexes past either vector; a failed
    // ASSERT returns only from this helper, and the test goes on.
    ASSERT_EQ(got.size(), patterns.size()) << what << ": " << testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(line_matches(patterns[i], got[i], share)) << what << ": line " << i << " is\n  " << got[i]
                                                              << "\nexpected\n  " << patterns[i];
}

// The defaulted == compares all six fields, so any counter that moved unexpectedly fails the
// comparison; operator<< below lets gtest print both sides.
struct Tally {
    std::uint64_t accepted = 0, blocks = 0, late = 0, rejected = 0, stale = 0, duplicates = 0;
    bool operator==(const Tally&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Tally& t) {
    return out << "{accepted " << t.accepted << ", blocks " << t.blocks << ", late " << t.late << ", rejected "
               << t.rejected << ", stale " << t.stale << ", duplicates " << t.duplicates << "}";
}

// Each atomic is loaded on its own; callers read it after the workers have been joined, so the six
// values do not change between loads.
Tally tally(const SessionCounters& c) {
    return {c.accepted.load(), c.blocks_found.load(), c.late_accepted.load(), c.rejected.load(),
            c.stale_rejected.load(), c.duplicates.load()};
}

// A bridge, the bridge's current job installed in the job slot, and a
// submit worker context on fake time.
class Rig {
public:
    // log_ is declared before bridge_, so it is initialised first and bridge_args can pass its
    // path to the bridge.
    explicit Rig(const std::vector<std::string>& faults = {}, bool dev_client = false)
        : log_(temp_file()), bridge_(bridge_args(faults, log_)) {
        auto clients = std::make_shared<SessionClients>();
        clients->user = pool_client_new(bridge_.url(), "qzUser", "rig", 5s, false);
        // The dev client is made only on request, with true as its last argument; without it
        // clients->dev stays empty, and SendsEachSessionThroughItsClient expects dev-fee shares to
        // go out with the user's address and worker.
        if (dev_client) clients->dev = pool_client_new(bridge_.url(), "qzDev", "devrig", 5s, true);
        context.clients = clients;
        // The slot and the worker context take their clock from the same FakeTime, so share ages
        // and retry times all move only when the fake sleeper is called.
        context.mining.slot = std::make_shared<JobSlot>(time.clock());
        context.mining.stats = stats;
        context.mining.queue = std::make_shared<SubmitQueue>(stats, 64);
        context.mining.stop_flag = std::make_shared<std::atomic<bool>>(false);
        // The drain shares the clients with the workers.
        context.drain = std::make_shared<SubmitDrain>(clients);
        context.clock = time.clock();
        context.sleep = time.sleeper();

        // The job is fetched through the bridge's own control call, not through a pool client,
        // then parsed with the user client; std::get throws if parse_template gives anything but a
        // job.
        const json answer = bridge_.rpc("quantus_getBlockTemplate", {{"address", "qzUser"}, {"worker", "rig"}, {"wait_ms", 0}});
        job = std::get<std::shared_ptr<const Job>>(parse_template(answer.at("result"), *clients->user));
        // Installing it makes its id live, so shares of this job count as current when pushed.
        job_slot_install(*context.mining.slot, job);
    }

    BridgeProcess& bridge() { return bridge_; }

    // The same job, with changes.
    std::shared_ptr<const Job> variant(bool is_dev, bool without_height = false) const {
        // The copy keeps the job id, so a variant's shares are still live for the installed job.
        Job copy = *job;
        copy.is_dev = is_dev;
        if (without_height) copy.height.reset();
        return std::make_shared<const Job>(std::move(copy));
    }

    // A share whose nonce has the given strength for the bridge; the hash
    // the worker shows is `hash`, whatever the nonce gives.
    Share share(Strength strength, std::shared_ptr<const Job> of = nullptr, const Bytes64& hash = HASH_65536,
                bool is_block = false, std::uint32_t gpu = 0) {
        // found_at is the fake clock's now; tests that need an age subtract it from the returned
        // share.
        if (!of) of = job;
        Share s{};
        s.found_at = time.now();
        s.job = of;
        s.nonce = find_nonce(strength);
        s.hash = hash;
        s.gpu_ordinal = gpu;
        s.is_block = is_block;
        return s;
    }

    void push(const Share& share) {
        // queue_push gets a liveness check that looks the job id up in the slot, with the slot as
        // it is at each call.
        queue_push(*context.mining.queue, share, [this](std::string_view id) { return job_is_live_pred(context.mining.slot, id); });
    }

    // Shares handled to the end, whatever the outcome.
    std::uint64_t handled() const {
        // late and blocks are not added: the expected tallies count them inside accepted too, as
        // {.accepted = 1, .late = 1} shows.
        std::uint64_t n = 0;
        for (const SessionCounters* c : {&stats->user, &stats->dev})
            n += c->accepted + c->rejected + c->stale_rejected + c->duplicates;
        return n;
    }

    // Pushes the shares, runs `workers` submit workers until `done` (by
    // default: every share handled), then stops them the way the shutdown
    // does. Gives what they printed.
    std::vector<std::string> run(const std::vector<Share>& shares, std::function<bool()> done = {}, int workers = 1) {
        // Shares are queued before any worker starts, so the first take already sees all of them.
        for (const Share& s : shares) push(s);
        // The count is captured by value for the default end condition.
        if (!done) done = [this, n = shares.size()] { return handled() >= n; };
        // Capture starts before the threads, and ends only after they are joined, so no line
        // printed by a worker is missed.
        testing::internal::CaptureStdout();
        std::vector<std::thread> threads;
        for (int i = 0; i < workers; ++i) threads.emplace_back(submit_worker, std::cref(context));
        wait_until(done);
        shut_down(threads);
        return split_lines(testing::internal::GetCapturedStdout());
    }

    static void wait_until(const std::function<bool()>& done) {
        // Wall time, not fake time: fake time moves only when a worker sleeps, and a stuck worker
        // may never sleep.
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(done()) << "the workers did not get there in a minute";
    }

    void shut_down(std::vector<std::thread>& threads) {
        // The flag is set before the queue is closed, the order a shutdown uses;
        // ShutdownSendsEveryLateBlockOnceAndNoLateShare shows workers waiting for the close after
        // they see the flag.
        context.mining.stop_flag->store(true);
        queue_close(*context.mining.queue);
        for (std::thread& t : threads) t.join();
    }

    // The submissions the bridge received, in order.
    std::vector<json> submissions() const {
        std::vector<json> calls;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            // Each log line is a JSON record whose "body" is the request text, so it is parsed
            // twice; only submitWork requests are kept.
            json call = json::parse(json::parse(line).at("body").get<std::string>());
            if (call.at("method") == "quantus_submitWork") calls.push_back(std::move(call));
        }
        return calls;
    }

    FakeTime time;
    std::shared_ptr<MinerStats> stats = std::make_shared<MinerStats>();
    SubmitWorkerContext context;
    std::shared_ptr<const Job> job;

private:
    static std::vector<std::string> bridge_args(const std::vector<std::string>& faults,
                                                const std::filesystem::path& log) {
        // Every fault is passed as its own --fault pair, in the order given.
        std::vector<std::string> args = {"--share-target", EASY_SHARE_TARGET, "--block-target", EASY_BLOCK_TARGET,
                                         "--log-requests", log.string()};
        for (const std::string& fault : faults) args.insert(args.end(), {"--fault", fault});
        return args;
    }

    // Nonces are the job's nonce prefix followed by a big-endian counter in bytes 60 to 63; the
    // loop runs until the hash of mining hash plus nonce has exactly the wanted strength.
    Bytes64 find_nonce(Strength want) {
        for (;; ++nonce_serial_) {
            Bytes64 nonce{};
            std::copy(job->nonce_prefix.begin(), job->nonce_prefix.end(), nonce.begin());
            // Serial 258 fills bytes 60 to 63 with 00 00 01 02.
            for (int i = 0; i < 4; ++i) nonce[60 + i] = static_cast<std::uint8_t>(nonce_serial_ >> (24 - 8 * i));
            std::uint8_t input[poseidon2::INPUT_LEN];
            std::memcpy(input, job->mining_hash.data(), job->mining_hash.size());
            std::memcpy(input + job->mining_hash.size(), nonce.data(), nonce.size());
            const Bytes64 hash = poseidon2::poseidon2_hash_bytes(input);
            const Strength got = hash_meets_target(hash, job->block_target)   ? Strength::block
                                 : hash_meets_target(hash, job->share_target) ? Strength::share
                                                                              : Strength::weak;
            if (got == want) {
                // The counter moves past the match, so the next call never returns the same nonce;
                // each Rig counts from 0.
                ++nonce_serial_;
                return nonce;
            }
        }
    }

    std::filesystem::path log_;
    BridgeProcess bridge_;
    std::uint32_t nonce_serial_ = 0;
};

// The params a worker is expected to send: the job's exact id bytes and the nonce in hex.
json submit_params(const Share& share, std::string_view address, std::string_view worker) {
    return {{"job_id", share.job->job_id}, {"nonce", hex_encode(share.nonce)}, {"address", address}, {"worker", worker}};
}

}  // namespace

TEST(SubmitWorker, PrintsAndCountsEveryOutcome) {
    // rotate changes the bridge's job so its verdict is late; submit_it sends the same nonce first
    // so the worker's copy is a duplicate.
    enum class Before { nothing, rotate, submit_it };  // done to the bridge before the worker runs
    enum class JobKind { user, dev, unnumbered };
    struct Case {
        const char* what;
        std::string fault;  // the pool's scripted answer; empty: the bridge judges the nonce
        Strength strength;
        std::vector<std::string> lines;
        Tally counted;  // in the share's session
        Before before = Before::nothing;
        JobKind job = JobKind::user;
        bool is_block = false;
        Bytes64 hash = HASH_65536;
        std::chrono::milliseconds age = 0ms;  // since the share was found
    };
    // Empty faults let the bridge judge the nonce; the rest script a reply so one code path is
    // hit, such as a status only differing in case, which gets the generic "accepted, status"
    // line.
    const Case cases[] = {
        {"share", "", Strength::share,
         {"[GPU3] share ACCEPTED job {job} diff≈65536.000 (1234 ms) → next diff 16"}, {.accepted = 1},
         Before::nothing, JobKind::user, false, HASH_65536, 1234ms},
        {"share found in the future, string difficulty",
         R"(submit:reply:200:{"result":{"status":"share","share_difficulty":"1.5e3"}})", Strength::share,
         {"[GPU3] share ACCEPTED job {job} diff≈65536.000 (0 ms) → next diff 1.5e3"}, {.accepted = 1},
         Before::nothing, JobKind::user, false, HASH_65536, -5ms},
        {"share without a next difficulty", R"(submit:reply:200:{"result":{"status":"share"}})", Strength::share,
         {"[GPU3] share ACCEPTED job {job} diff≈65536.000 (0 ms) → next diff "}, {.accepted = 1}},
        {"block", "", Strength::block,
         {"", "  ★  BLOCK FOUND  ★  job {job} hauteur 1 diff≈65536.000 nonce {nonce} hash 000100000000000000000000…",
          ""},
         {.accepted = 1, .blocks = 1}, Before::nothing, JobKind::user, true},
        {"block of a dev-fee job without height", R"(submit:reply:200:{"result":{"status":"block"}})",
         Strength::block,
         {"", "  ★  BLOCK FOUND  ★  job {job} hauteur ? diff≈inf nonce {nonce} hash 000000000000000000000000…", ""},
         {.accepted = 1, .blocks = 1}, Before::nothing, JobKind::unnumbered, true, HASH_ZERO},
        {"late", "", Strength::share,
         {"[GPU3] share accepted but LATE (job superseded) job {job} diff≈65536.000"}, {.accepted = 1, .late = 1},
         Before::rotate},
        {"late on the dev fee", R"(submit:reply:200:{"result":{"status":"late"}})", Strength::share,
         {"[GPU3] [dev fee] share accepted but LATE (job superseded) job {job} diff≈65536.000"},
         {.accepted = 1, .late = 1}, Before::nothing, JobKind::dev},
        {"another status", R"(submit:reply:200:{"result":{"status":"pending","share_difficulty":9}})",
         Strength::share, {"[GPU3] share accepted, status « pending » job {job} (local block=false)"}, {.accepted = 1}},
        {"status differing in case", R"(submit:reply:200:{"result":{"status":"Share"}})", Strength::share,
         {"[GPU3] share accepted, status « Share » job {job} (local block=false)"}, {.accepted = 1}},
        {"block status differing in case, local block", R"(submit:reply:200:{"result":{"status":"BLOCK"}})",
         Strength::block, {"[GPU3] share accepted, status « BLOCK » job {job} (local block=true)"}, {.accepted = 1},
         Before::nothing, JobKind::user, true},
        {"no status", R"(submit:reply:200:{"result":{"share_difficulty":16}})", Strength::share,
         {"[GPU3] share accepted, status « ? » job {job} (local block=false)"}, {.accepted = 1}},
        {"status not a string", R"(submit:reply:200:{"result":{"status":7}})", Strength::share,
         {"[GPU3] share accepted, status « ? » job {job} (local block=false)"}, {.accepted = 1}},
        {"result not an object", R"(submit:reply:200:{"result":"share"})", Strength::share,
         {"[GPU3] share accepted, status « ? » job {job} (local block=false)"}, {.accepted = 1}},
        {"null result", R"(submit:reply:200:{"result":null})", Strength::share,
         {"[GPU3] [dev fee] share accepted, status « ? » job {job} (local block=false)"}, {.accepted = 1},
         Before::nothing, JobKind::dev},
        {"stale", "submit:stale", Strength::share, {"[GPU3] share STALE job {job} : stale share"}, {.stale = 1}},
        {"duplicate", "", Strength::share, {"[GPU3] share DUPLICATE job {job} (nonce {nonce16}…)"},
         {.duplicates = 1}, Before::submit_it},
        {"duplicate on the dev fee", R"(submit:reply:200:{"error":{"code":-32012,"message":"dup"}})",
         Strength::share, {"[GPU3] [dev fee] share DUPLICATE job {job} (nonce {nonce16}…)"}, {.duplicates = 1},
         Before::nothing, JobKind::dev},
        {"too weak, no data", "", Strength::weak,
         {"[GPU3] share REJECTED job {job} (-32002: low difficulty share null) hash 000000000000000000000000… "
          "diff≈inf"},
         {.rejected = 1}, Before::nothing, JobKind::user, false, HASH_ZERO},
        // A block the pool refuses, for whatever reason, also comes with
        // all it takes to hand it in again.
        {"block refused as an internal error",
         R"(submit:reply:200:{"error":{"code":-32603,"message":"internal error, retry later"}})", Strength::block,
         {"[GPU3] share REJECTED job {job} (-32603: internal error, retry later null) hash "
          "000100000000000000000000… diff≈65536.000",
          "[GPU3] block REFUSED by the pool (-32603: internal error, retry later) job {job} diff≈65536.000 nonce "
          "{nonce}"},
         {.rejected = 1}, Before::nothing, JobKind::user, true},
        {"block refused as stale", "submit:stale", Strength::block,
         {"[GPU3] share STALE job {job} : stale share",
          "[GPU3] block REFUSED by the pool (-32010: stale share) job {job} diff≈65536.000 nonce {nonce}"},
         {.stale = 1}, Before::nothing, JobKind::user, true},
        {"another code with data",
         R"(submit:reply:200:{"error":{"code":-32001,"message":"bad nonce prefix","data":{"want":"0a0b","n":[1,2]}}})",
         Strength::share,
         {R"([GPU3] [dev fee] share REJECTED job {job} (-32001: bad nonce prefix {"n":[1,2],"want":"0a0b"}) hash )"
          "000100000000000000000000… diff≈65536.000"},
         {.rejected = 1}, Before::nothing, JobKind::dev},
    };
    for (const Case& c : cases) {
        // Each case gets its own Rig, so bridge counters, stats, slot and log start empty.
        Rig rig(c.fault.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.fault});
        const bool dev = c.job != JobKind::user;
        // GPU ordinal 3 gives the "[GPU3]" prefix; an unnumbered job has its height cleared, shown
        // as "hauteur ?".
        Share share = rig.share(c.strength, rig.variant(dev, c.job == JobKind::unnumbered), c.hash, c.is_block, 3);
        // A negative age puts found_at 5 ms in the future; the expected line then shows 0 ms, not
        // a negative time.
        share.found_at -= c.age;
        if (c.before == Before::rotate) rig.bridge().rotate();
        if (c.before == Before::submit_it) {
            const json answer = rig.bridge().rpc("quantus_submitWork", submit_params(share, "qzUser", "rig"));
            ASSERT_TRUE(answer.contains("result")) << answer;
        }
        // The slot's generation before the run; only a stale answer is expected to move it, by
        // one.
        const std::uint64_t generation = job_slot_get(*rig.context.mining.slot).first;

        const auto lines = rig.run({share});

        expect_lines(lines, c.lines, share, c.what);
        EXPECT_EQ(tally(rig.stats->session(dev)), c.counted) << c.what;
        // The other session must stay untouched, so a share counted in the wrong session fails
        // here.
        EXPECT_EQ(tally(rig.stats->session(!dev)), Tally{}) << c.what;
        EXPECT_EQ(rig.stats->net_errors.load(), 0u) << c.what;
        const auto sent = rig.submissions();
        // With submit_it the test's own submission comes first in the log, so the worker's is the
        // second and last.
        ASSERT_EQ(sent.size(), c.before == Before::submit_it ? 2u : 1u) << c.what;
        EXPECT_EQ(sent.back().at("params"), submit_params(share, "qzUser", "rig")) << c.what;
        // A stale answer withdraws the current job, whose shares are then no longer live.
        const bool stale = c.counted.stale != 0;
        EXPECT_EQ(job_slot_get(*rig.context.mining.slot).first, generation + (stale ? 1 : 0)) << c.what;
        // After a stale answer the job is withdrawn and its id is no longer live; otherwise it
        // still is.
        EXPECT_EQ(job_slot_is_live(*rig.context.mining.slot, share.job->job_id), !stale) << c.what;
    }
}

TEST(SubmitWorker, ShowsThePoolsTextSafelyAndSendsItsBytes) {
    // The length is given so the string keeps its bytes after the embedded NUL.
    const std::string hostile_id = std::string("1\0\x1b[31m#\xe2\x80\xae", 11);
    const std::string shown_id = "1\\x00\\x1b[31m#\\u202e";
    struct Case {
        const char* what;
        std::string fault;
        std::vector<std::string> lines;
        bool withdraws = false;  // the current job, found by its exact id
    };
    const Case cases[] = {
        {"error message and data",
         R"(submit:reply:200:{"error":{"code":-32099,"message":"bad \u001b]0;pwned\u0007","data":{"why":"\u202e\u0085"}}})",
         {"[GPU0] share REJECTED job " + shown_id + R"( (-32099: bad \x1b]0;pwned\x07 {"why":"\u202e\u0085"}) hash )"
          "000100000000000000000000… diff≈65536.000"}},
        {"status", R"(submit:reply:200:{"result":{"status":"ok\u001b[2K\u2066"}})",
         {"[GPU0] share accepted, status « ok\\x1b[2K\\u2066 » job " + shown_id + " (local block=false)"}},
        {"next difficulty", R"(submit:reply:200:{"result":{"status":"share","share_difficulty":"\u202e7"}})",
         {"[GPU0] share ACCEPTED job " + shown_id + " diff≈65536.000 (0 ms) → next diff \\u202e7"}},
        {"transport failure text", "submit:reply:503:\x1b[31mdown\x7f@3",
         {"[GPU0] soumission: HTTP 503: \\x1b[31mdown\\x7f — retry 1/3",
          "[GPU0] soumission: HTTP 503: \\x1b[31mdown\\x7f — retry 2/3",
          "[GPU0] share LOST (network) job " + shown_id + " : HTTP 503: \\x1b[31mdown\\x7f"}},
        {"stale message", R"(submit:reply:200:{"error":{"code":-32010,"message":"old\u001b[1A"}})",
         {"[GPU0] share STALE job " + shown_id + " : old\\x1b[1A"}, true},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh rig with one scripted answer.
        Rig rig({c.fault});
        Job copy = *rig.job;
        copy.job_id = hostile_id;
        const auto job = std::make_shared<const Job>(std::move(copy));
        // The job with this id replaces the rig's one, so shares of it are live and a stale answer
        // can withdraw it by its exact id.
        job_slot_install(*rig.context.mining.slot, job);
        const Share share = rig.share(Strength::share, job);
        expect_lines(rig.run({share}), c.lines, share, c.what);
        const auto sent = rig.submissions();
        ASSERT_FALSE(sent.empty()) << c.what;
        // The escaping is only for the console: the request carries the id's original bytes.
        EXPECT_EQ(sent[0]["params"]["job_id"], hostile_id) << c.what;
        // A withdrawn job leaves the slot empty.
        EXPECT_EQ(job_slot_get(*rig.context.mining.slot).second == nullptr, c.withdraws) << c.what;
    }
}

// Long pool texts are cut in the lines and sent back whole; only the lost
// block's line shows the whole job id, which the operator hands in with it.
TEST(SubmitWorker, CutsLongPoolTextsExceptALostBlocksId) {
    // 1000 'j' plus "#1" make 1002 bytes, the count the cut form reports; the cut form keeps the
    // first 200 characters.
    const std::string long_id = std::string(1000, 'j') + "#1";
    const std::string shown_id = std::string(200, 'j') + "…[1002 bytes in all]";
    const std::string text = std::string(5000, 'p');
    const std::string shown = std::string(200, 'p') + "…[5000 bytes in all]";
    struct Case {
        const char* what;
        std::string fault;
        std::string line;
    };
    // The data is a JSON string, so it is shown quoted: 5000 + 2 quotes = 5002 bytes, cut to the
    // opening quote and 199 'p'.
    const Case cases[] = {
        {"error message and data",
         R"(submit:reply:200:{"error":{"code":-32099,"message":")" + text + R"(","data":")" + text + R"("}})",
         "[GPU0] share REJECTED job " + shown_id + " (-32099: " + shown + " \"" + std::string(199, 'p') +
             "…[5002 bytes in all]) hash 000100000000000000000000… diff≈65536.000"},
        {"status", R"(submit:reply:200:{"result":{"status":")" + text + R"("}})",
         "[GPU0] share accepted, status « " + shown + " » job " + shown_id + " (local block=false)"},
        {"next difficulty", R"(submit:reply:200:{"result":{"status":"share","share_difficulty":")" + text + R"("}})",
         "[GPU0] share ACCEPTED job " + shown_id + " diff≈65536.000 (0 ms) → next diff " + shown},
    };
    // Installs a copy of the rig's job under the given id and returns it for the share.
    const auto long_job = [](Rig& rig, const std::string& id) {
        Job copy = *rig.job;
        copy.job_id = id;
        const auto job = std::make_shared<const Job>(std::move(copy));
        job_slot_install(*rig.context.mining.slot, job);
        return job;
    };
    for (const Case& c : cases) {
        Rig rig({c.fault});
        const Share share = rig.share(Strength::share, long_job(rig, long_id));
        expect_lines(rig.run({share}), {c.line}, share, c.what);
        const auto sent = rig.submissions();
        ASSERT_FALSE(sent.empty()) << c.what;
        EXPECT_EQ(sent[0]["params"]["job_id"], long_id) << c.what;
    }
    // "@*" scripts the 429 for every submission, so the block runs out its whole outage and is
    // lost.
    Rig rig({"submit:reply:429:busy@*"});
    const Share block = rig.share(Strength::block, long_job(rig, long_id), HASH_65536, true);
    const std::vector<std::string> lines = rig.run({block});
    ASSERT_FALSE(lines.empty());
    // Unlike the cut lines above, the lost block's line carries the full 1002-byte id and the full
    // nonce.
    EXPECT_EQ(lines.back(), "[GPU0] block LOST (network) job " + long_id + " diff≈65536.000 nonce " +
                                hex_encode(block.nonce) + " : HTTP 429: busy");
}

TEST(SubmitWorker, StaleAnswerDropsTheQueuedSharesOfItsJob) {
    Rig rig({"submit:stale"});
    // Byte 2 set gives a difficulty of 2^24, above the default share's 2^16.
    Bytes64 stronger{};
    stronger[2] = 0x01;
    const Share first = rig.share(Strength::share, nullptr, stronger);
    const Share second = rig.share(Strength::share);
    // The stronger share is pushed second yet is the one expected to be sent; the stale answer
    // drops the other, which is counted as abandoned and never handled, so the default end
    // condition would wait for a second handled share forever.
    const auto lines = rig.run({second, first}, [&] { return rig.handled() == 1 && rig.stats->abandoned == 1; });
    expect_lines(lines, {"[GPU0] share STALE job {job} : stale share"}, first, "stale");
    ASSERT_EQ(rig.submissions().size(), 1u);
    EXPECT_EQ(rig.submissions()[0]["params"]["nonce"], hex_encode(first.nonce));
    // The dropped share left the queue as well.
    EXPECT_EQ(queue_len(*rig.context.mining.queue), 0u);
}

TEST(SubmitWorker, SendsEachSessionThroughItsClient) {
    struct Case {
        const char* what;
        bool dev_share;
        bool dev_client;
        std::string address, worker, line;
    };
    const Case cases[] = {
        {"user share", false, true, "qzUser", "rig",
         "[GPU1] share ACCEPTED job {job} diff≈65536.000 (0 ms) → next diff 16"},
        {"dev-fee share, no dev client: the user's identity", true, false, "qzUser", "rig",
         "[GPU1] [dev fee] share ACCEPTED job {job} diff≈65536.000 (0 ms) → next diff 16"},
        {"dev-fee share with its client", true, true, "qzDev", "devrig",
         "[GPU1] [dev fee] share ACCEPTED job {job} diff≈65536.000 (0 ms) → next diff 16"},
    };
    for (const Case& c : cases) {
        // The dev client exists only when the case asks for it.
        Rig rig({}, c.dev_client);
        // GPU ordinal 1 gives "[GPU1]"; the variant marks the job as dev when the case wants a
        // dev-fee share.
        const Share share = rig.share(Strength::share, rig.variant(c.dev_share), HASH_65536, false, 1);
        expect_lines(rig.run({share}), {c.line}, share, c.what);
        EXPECT_EQ(tally(rig.stats->session(c.dev_share)), Tally{.accepted = 1}) << c.what;
        EXPECT_EQ(tally(rig.stats->session(!c.dev_share)), Tally{}) << c.what;
        const auto sent = rig.submissions();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0]["params"], submit_params(share, c.address, c.worker)) << c.what;
    }
}

TEST(SubmitWorker, RetriesTransportFailuresTwiceUnlessStopping) {
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        bool stop_at_first_pause;
        std::vector<std::string> lines;
        std::uint64_t net_errors;
        Tally counted;
        std::chrono::milliseconds slept;
    };
    // "@N" limits the scripted fault to the first N answers: with "@2", two failures come before
    // the bridge accepts.
    const std::string busy = "submit:reply:429:busy@3";
    // Each retry pause lasts 300 ms of fake time: two pauses give 600 ms, and a stop during the
    // first leaves 300 ms with two attempts.
    const Case cases[] = {
        {"three failures",
         {busy},
         false,
         {"[GPU2] soumission: HTTP 429: busy — retry 1/3", "[GPU2] soumission: HTTP 429: busy — retry 2/3",
          "[GPU2] share LOST (network) job {job} : HTTP 429: busy"},
         3,
         {.rejected = 1},
         600ms},
        {"dropped connections",
         {"submit:close@3"},
         false,
         {"[GPU2] soumission: {*} — retry 1/3", "[GPU2] soumission: {*} — retry 2/3",
          "[GPU2] share LOST (network) job {job} : {*}"},
         3,
         {.rejected = 1},
         600ms},
        {"third attempt goes through",
         {"submit:reply:429:busy@2"},
         false,
         {"[GPU2] soumission: HTTP 429: busy — retry 1/3", "[GPU2] soumission: HTTP 429: busy — retry 2/3",
          "[GPU2] share ACCEPTED job {job} diff≈65536.000 ({*} ms) → next diff 16"},
         2,
         {.accepted = 1},
         600ms},
        {"stop flag set during the pause",
         {busy},
         true,
         {"[GPU2] soumission: HTTP 429: busy — retry 1/3", "[GPU2] share LOST (network) job {job} : HTTP 429: busy"},
         2,
         {.rejected = 1},
         300ms},
    };
    for (const Case& c : cases) {
        Rig rig(c.faults);
        // The hook sets the stop flag during the first pause, so no third attempt is made and the
        // share is lost after two.
        if (c.stop_at_first_pause) rig.time.on_sleep([&] { rig.context.mining.stop_flag->store(true); });
        const Share share = rig.share(Strength::share, nullptr, HASH_65536, false, 2);
        expect_lines(rig.run({share}), c.lines, share, c.what);
        EXPECT_EQ(rig.stats->net_errors.load(), c.net_errors) << c.what;
        EXPECT_EQ(tally(rig.stats->user), c.counted) << c.what;
        EXPECT_EQ(rig.time.slept(), c.slept) << c.what;
        // One request per attempt, each with its own id.
        const auto sent = rig.submissions();
        // Failures plus the acceptance: the third-attempt case makes 2 + 1 = 3 requests.
        const std::uint64_t attempts = c.net_errors + c.counted.accepted;
        EXPECT_EQ(sent.size(), attempts) << c.what;
        std::set<std::uint64_t> ids;
        // Every attempt sends identical params but a new request id, since each is its own RPC
        // call.
        for (const json& call : sent) {
            ids.insert(call.at("id").get<std::uint64_t>());
            EXPECT_EQ(call.at("params"), submit_params(share, "qzUser", "rig")) << c.what;
        }
        EXPECT_EQ(ids.size(), attempts) << c.what;
    }
}

namespace {


// The lines of failed rounds of a block against a pool that fails with
// `failure`: each of three attempts (only one while stopping), then the
// pause before the next round.
std::vector<std::string> failed_rounds_of(const std::string& failure, const std::vector<std::string>& pauses,
                                          bool stopping = false) {
    // While stopping a round is one attempt, so no "retry" lines come before the "block kept"
    // line.
    const std::string line = "[GPU2] soumission: " + failure + " — ";
    std::vector<std::string> lines;
    for (const std::string& pause : pauses) {
        if (!stopping) lines.insert(lines.end(), {line + "retry 1/3", line + "retry 2/3"});
        // The pause is printed as given, such as "6.6" for the last, shortened pause.
        lines.push_back(line + "block kept, next try in " + pause + " s");
    }
    return lines;
}

// The failure text of the 429 "busy" fault most cases use.
std::vector<std::string> failed_rounds(const std::vector<std::string>& pauses, bool stopping = false) {
    return failed_rounds_of("HTTP 429: busy", pauses, stopping);
}

// Concatenates line lists so a case's expected output reads as rounds followed by an end.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The block banner printed on acceptance, framed by empty lines.
const std::vector<std::string> BLOCK_LINES = {
    "", "  ★  BLOCK FOUND  ★  job {job} hauteur 1 diff≈65536.000 nonce {nonce} hash 000100000000000000000000…", ""};

}  // namespace

// A block that cannot reach the pool goes back into the queue after each
// round of three attempts, and is tried again after 1, 2, 4, 8, then every
// 10 s, until any answer of the pool, or until two minutes after it was
// found: only then is it lost, printed whole and counted as rejected. At
// shutdown the round is one attempt, and a round that could not start a
// second before the drain's deadline is not waited for.
TEST(SubmitWorker, BlockOutlastsAnOutage) {
    // Each round without stopping costs 600 ms of retry pauses before its own pause.
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        bool at_shutdown;  // stop flag set and queue closed first: the drain sends it
        std::vector<std::string> lines;
        std::uint64_t net_errors;
        Tally counted;
        std::chrono::milliseconds slept;
        std::uint64_t attempts;
        std::chrono::seconds held_back = 0s;  // its next round, from an outage before the drain
    };
    // Nine pauses of 10 s, the steady pause once the doubling passes 8 s.
    const std::vector<std::string> ten_times_nine(9, "10");
    // Five rounds: 5 × 600 ms + (1 + 2 + 4 + 8 + 10) s = 28 s. Two minutes: 14 rounds take 8.4 s
    // in retries and 1 + 2 + 4 + 8 + 90 = 105 s in pauses, so the last pause is cut to 6.6 s to
    // end at 120 s, and attempt 43 loses the block.
    const Case cases[] = {
        {"back within the first pause", {"submit:reply:429:busy@3"}, false, failed_rounds({"1"}) + BLOCK_LINES, 3,
         {.accepted = 1, .blocks = 1}, 1600ms, 4},
        {"back after five rounds", {"submit:reply:429:busy@15"}, false,
         failed_rounds({"1", "2", "4", "8", "10"}) + BLOCK_LINES, 15, {.accepted = 1, .blocks = 1}, 28000ms, 16},
        {"down for two minutes: the last pause ends at 120 s, the first failure then loses it",
         {"submit:reply:429:busy@*"}, false,
         failed_rounds({"1", "2", "4", "8"}) + failed_rounds(ten_times_nine) + failed_rounds({"6.6"}) +
             std::vector<std::string>{
                 "[GPU2] block LOST (network) job {job} diff≈65536.000 nonce {nonce} : HTTP 429: busy"},
         43, {.rejected = 1}, 120000ms, 43},
        {"a refusal after the outage is final",
         {"submit:reply:429:busy@3", R"(submit:reply:200:{"error":{"code":-32001,"message":"bad nonce prefix"}})"},
         false,
         failed_rounds({"1"}) +
             std::vector<std::string>{"[GPU2] share REJECTED job {job} (-32001: bad nonce prefix null) hash "
                                      "000100000000000000000000… diff≈65536.000",
                                      "[GPU2] block REFUSED by the pool (-32001: bad nonce prefix) job {job} "
                                      "diff≈65536.000 nonce {nonce}"},
         3, {.rejected = 1}, 1600ms, 4},
        {"drained: one attempt a round, back before the deadline", {"submit:reply:429:busy@3"}, true,
         failed_rounds({"1", "2", "4"}, true) + BLOCK_LINES, 3, {.accepted = 1, .blocks = 1}, 7000ms, 4},
        {"drained: still down at 7 s, the next round due after the drain", {"submit:reply:429:busy@*"}, true,
         failed_rounds({"1", "2", "4"}, true) +
             std::vector<std::string>{
                 "[GPU2] block LOST (shutdown) job {job} diff≈65536.000 nonce {nonce} : HTTP 429: busy"},
         4, {.rejected = 1}, 7000ms, 4},
        // Its round would come after the last attempt may start: it gets
        // its attempt at once, and the pool is back.
        {"drained: held back past the drain's end, tried at once", {}, true, BLOCK_LINES, 0,
         {.accepted = 1, .blocks = 1}, 0ms, 1, 10s},
        // A gateway's 5xx may come after the pool had the request.
        {"drained: a gateway answers 504 throughout", {"submit:reply:504:busy@*"}, true,
         failed_rounds_of("HTTP 504: busy", {"1", "2", "4"}, true) +
             std::vector<std::string>{"[GPU2] block UNCONFIRMED (shutdown) job {job} diff≈65536.000 nonce {nonce} : "
                                      "HTTP 504: busy — a request for it went out unanswered: the pool may have it"},
         4, {.rejected = 1}, 7000ms, 4},
    };
    for (const Case& c : cases) {
        Rig rig(c.faults);
        const Share block = rig.share(Strength::block, nullptr, HASH_65536, true, 2);
        std::vector<std::string> lines;
        // At shutdown the worker runs on the test thread: with the flag set and the queue closed
        // it returns by itself once the drain is over.
        if (c.at_shutdown) {
            rig.context.mining.stop_flag->store(true);
            Share held = block;
            // retry_at holds the block back from an earlier outage; 0 s makes it due at once.
            held.retry_at = rig.time.now() + c.held_back;
            rig.push(held);
            // The drain starts at the fake now, so its deadline is measured from here.
            rig.context.drain->begin(rig.time.now());
            queue_close(*rig.context.mining.queue);
            testing::internal::CaptureStdout();
            submit_worker(rig.context);
            lines = split_lines(testing::internal::GetCapturedStdout());
        } else {
            lines = rig.run({block});
        }
        expect_lines(lines, c.lines, block, c.what);
        EXPECT_EQ(rig.stats->net_errors.load(), c.net_errors) << c.what;
        EXPECT_EQ(tally(rig.stats->user), c.counted) << c.what;
        EXPECT_EQ(rig.time.slept(), c.slept) << c.what;
        // Drained rounds: three failures after pauses of 1, 2 and 4 s give 7 s slept, and the
        // fourth attempt is either accepted or the last one.
        EXPECT_EQ(rig.submissions().size(), c.attempts) << c.what;
        // Whether accepted, refused or lost, the block never stays queued.
        EXPECT_EQ(queue_len(*rig.context.mining.queue), 0u) << c.what;
    }
}

// A lost block's line is what the operator hands to the pool: a job id the
// console cannot show as it is comes escaped and as its exact bytes.
TEST(SubmitWorker, LostBlockOfAnUnprintableJobIdGivesItsBytes) {
    Rig rig({"submit:reply:429:busy@*"});
    Job copy = *rig.job;
    // The length is given so the string keeps its bytes after the embedded NUL.
    copy.job_id = std::string("1\0\x1b[31m#\xff", 9);
    const auto job = std::make_shared<const Job>(std::move(copy));
    job_slot_install(*rig.context.mining.slot, job);
    const Share block = rig.share(Strength::block, job, HASH_65536, true, 2);
    const std::vector<std::string> lines = rig.run({block});
    ASSERT_FALSE(lines.empty());
    // The escaped form is for reading; the hex of the id's nine bytes follows it in the same line.
    EXPECT_EQ(lines.back(), "[GPU2] block LOST (network) job 1\\x00\\x1b[31m#\xef\xbf\xbd (job id bytes "
                            "31001b5b33316d23ff) diff≈65536.000 nonce " +
                                hex_encode(block.nonce) + " : HTTP 429: busy");
}

// While a block waits for its next round, the worker sends what else is
// queued; the block is tried again once its pause is over.
TEST(SubmitWorker, OtherSharesGoWhileABlockWaits) {
    // Busy for three answers: the block's first round fails, and the share goes out during its 1 s
    // pause.
    Rig rig({"submit:reply:429:busy@3"});
    const Share block = rig.share(Strength::block, nullptr, HASH_65536, true, 2);
    Bytes64 weaker{};
    // Byte 3 set gives a lower difficulty than the block's 2^16, so the block is taken first.
    weaker[3] = 0x01;
    const Share share = rig.share(Strength::share, nullptr, weaker, false, 2);
    const auto lines = rig.run({block, share});
    // Two retry lines, the "block kept" line, the share's line and the three banner lines make 7.
    ASSERT_EQ(lines.size(), 7u) << testing::PrintToString(lines);
    // The share shows 600 ms because the block's two retry pauses moved fake time before it was
    // sent.
    EXPECT_TRUE(line_matches("[GPU2] share ACCEPTED job {job} diff≈{*} (600 ms) → next diff 16", lines[3], share))
        << lines[3];
    std::vector<std::string> order;
    for (const json& call : rig.submissions()) order.push_back(call["params"]["nonce"]);
    const std::string b = hex_encode(block.nonce), o = hex_encode(share.nonce);
    EXPECT_EQ(order, (std::vector<std::string>{b, b, b, o, b}));
    EXPECT_EQ(tally(rig.stats->user), (Tally{.accepted = 2, .blocks = 1}));
    // 600 ms of retries plus the block's 1 s pause.
    EXPECT_EQ(rig.time.slept(), 1600ms);
}

// The drain's deadline: no attempt starts in its last second, an attempt
// gets only the time left, and an early end cuts off the attempt in flight.
// Every block not sent is printed whole and counted as rejected: "LOST"
// when no request for it went out, "UNCONFIRMED" when one went out and the
// pool (which holds every submission here) never answered. The ordinary
// share left queued is neither sent nor counted. (Fake time stands still
// during a transfer, so with 1.3 s left both blocks get one attempt.)
TEST(SubmitWorker, DrainEndsAtItsDeadline) {
    struct Case {
        const char* what;
        std::chrono::milliseconds left;  // of the drain, at its start
        bool cut_early;
        std::vector<std::pair<std::string, int>> lines;  // pattern, and which block fills it
        std::uint64_t submissions;
    };
    const std::string unsent =
        "[GPU0] block LOST (shutdown) job {job} diff≈65536.000 nonce {nonce} : not sent before the shutdown deadline";
    const std::string unconfirmed = "[GPU0] block UNCONFIRMED (shutdown) job {job} diff≈65536.000 nonce {nonce} : ";
    const std::string unanswered = " — a request for it went out unanswered: the pool may have it";
    const std::string timed_out = unconfirmed + "Operation timed out after {*}" + unanswered;
    const Case cases[] = {
        {"already passed", 0ms, false, {{unsent, 0}, {unsent, 1}}, 0},
        {"under a second left: no attempt starts", 900ms, false, {{unsent, 0}, {unsent, 1}}, 0},
        {"1.3 s left: an attempt gets 1.3 s, not the client's 5 s, and is answered in none", 1300ms, false,
         {{timed_out, 0}, {timed_out, 1}}, 2},
        {"ended early: the attempt in flight is cut off", 10000ms, true,
         {{unconfirmed + "transfer cut off: the miner is stopping" + unanswered, 0}, {unsent, 1}}, 1},
    };
    for (const Case& c : cases) {
        Rig rig({"submit:hang@*"});
        // A copy of HASH_65536 with byte 5 also set reads a slightly larger window, so this block
        // is weaker and is taken second.
        Bytes64 weaker = HASH_65536;
        weaker[5] = 0x01;
        // Each expected line names the block whose job and nonce fill its pattern.
        const Share blocks[] = {rig.share(Strength::block, nullptr, HASH_65536, true),
                                rig.share(Strength::block, nullptr, weaker, true)};
        rig.context.mining.stop_flag->store(true);
        for (const Share& s : {blocks[0], blocks[1], rig.share(Strength::share)}) rig.push(s);
        // Starting the drain LENGTH minus `left` in the past leaves exactly `left` before its
        // deadline.
        rig.context.drain->begin(rig.time.now() - SubmitDrain::LENGTH + c.left);
        queue_close(*rig.context.mining.queue);

        testing::internal::CaptureStdout();
        // A separate thread, so the test can end the drain while the worker's request hangs.
        std::thread worker(submit_worker, std::cref(rig.context));
        if (c.cut_early) {
            // Waits until the bridge has the first submission, so end_now cuts off a request that
            // has gone out.
            Rig::wait_until([&] { return rig.bridge().counters().submit == 1; });
            rig.context.drain->end_now(rig.time.now());
        }
        worker.join();
        const auto lines = split_lines(testing::internal::GetCapturedStdout());

        ASSERT_EQ(lines.size(), c.lines.size()) << c.what << ": " << testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& [pattern, which] = c.lines[i];
            EXPECT_TRUE(line_matches(pattern, lines[i], blocks[which])) << c.what << ": line " << i << " is\n  "
                                                                         << lines[i] << "\nexpected\n  " << pattern;
            if (pattern == timed_out) {
                // The number after "after " must stay below the client's 5000 ms, showing the
                // attempt was limited by the drain's time.
                EXPECT_LT(std::stoi(lines[i].substr(lines[i].find("after ") + 6)), 5000) << c.what;
            }
        }
        EXPECT_EQ(rig.submissions().size(), c.submissions) << c.what;
        EXPECT_EQ(tally(rig.stats->user), Tally{.rejected = 2}) << c.what;
        // The ordinary share is neither sent nor counted, and remains queued.
        EXPECT_EQ(queue_len(*rig.context.mining.queue), 1u) << c.what << ": the ordinary share stays";
    }
}

TEST(SubmitWorker, ShutdownSendsEveryLateBlockOnceAndNoLateShare) {
    constexpr int WORKERS = 4;
    constexpr int LATE_BLOCKS = 6;  // at least WORKERS: a worker yet to see the flag takes a block, never a share
    Rig rig;
    std::vector<Share> early, late_blocks, late_shares;
    for (int i = 0; i < 2; ++i) early.push_back(rig.share(Strength::share));
    for (int i = 0; i < LATE_BLOCKS; ++i) late_blocks.push_back(rig.share(Strength::block, nullptr, HASH_65536, true));
    for (int i = 0; i < 3; ++i) late_shares.push_back(rig.share(Strength::share));

    // Early shares go out while the stop flag is clear.
    for (const Share& s : early) rig.push(s);
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int i = 0; i < WORKERS; ++i) threads.emplace_back(submit_worker, std::cref(rig.context));
    Rig::wait_until([&] { return rig.handled() == early.size(); });
    rig.context.mining.stop_flag->store(true);
    // Long enough for every worker to see the flag: they must wait for the close.
    std::this_thread::sleep_for(300ms);
    for (const Share& s : late_blocks) rig.push(s);
    for (const Share& s : late_shares) rig.push(s);
    rig.shut_down(threads);
    const auto lines = split_lines(testing::internal::GetCapturedStdout());

    // Multisets count repeats, so a block sent twice would not match.
    std::multiset<std::string> sent, expected;
    for (const json& call : rig.submissions()) sent.insert(call["params"]["nonce"].get<std::string>());
    for (const Share& s : early) expected.insert(hex_encode(s.nonce));
    for (const Share& s : late_blocks) expected.insert(hex_encode(s.nonce));
    EXPECT_EQ(sent, expected);
    const BridgeCounters bridge = rig.bridge().counters();
    EXPECT_EQ(bridge.blocks, static_cast<std::uint64_t>(LATE_BLOCKS));
    EXPECT_EQ(bridge.duplicate, 0u);
    EXPECT_EQ(tally(rig.stats->user), (Tally{.accepted = 2 + LATE_BLOCKS, .blocks = LATE_BLOCKS}));
    // One banner per late block, since each is accepted exactly once.
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.contains("BLOCK FOUND"); }),
              LATE_BLOCKS);
    // Late ordinary shares remain queued, unsent.
    EXPECT_EQ(queue_len(*rig.context.mining.queue), late_shares.size());
    // No share was dropped as abandoned.
    EXPECT_EQ(rig.stats->abandoned.load(), 0u);
}

// A queue closed while the stop flag is still clear gets no more shares: the
// worker sends what is left and ends instead of spinning on empty takes.
TEST(SubmitWorker, EndsWhenTheQueueIsClosedBeforeTheStopFlag) {
    Rig rig;
    rig.push(rig.share(Strength::share));
    queue_close(*rig.context.mining.queue);
    testing::internal::CaptureStdout();
    std::atomic<bool> finished{false};
    // The worker sets its own flag, so the test can tell whether it ended before the stop flag was
    // set.
    std::thread worker([&] {
        submit_worker(rig.context);
        finished = true;
    });
    // Polling with a limit, not join, lets a worker that never ends fail the test instead of
    // hanging it.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!finished && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    const bool ended_by_itself = finished;
    // Setting the flag afterwards makes the join below return even if the worker had not ended by
    // itself.
    rig.context.mining.stop_flag->store(true);
    worker.join();
    // Ends the capture; the output is not checked here.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended_by_itself);
    EXPECT_EQ(rig.stats->user.accepted.load(), 1u);
}

// The cases expect a window of up to eight bytes from the first non-zero byte, and 2^(8 × the
// index just past the window) divided by its value: "top bit" gives 2^64 / 2^63 = 2, and a window
// starting at byte 60 has only four bytes, so 2^512 / 0x01020304.
TEST(HashDifficulty, ReadsEightBytesFromTheFirstNonZeroOne) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, std::uint8_t>> bytes;  // the rest are zero
        double difficulty;
    };
    const Case cases[] = {
        {"all zero", {}, INFINITY},
        {"00 01", {{1, 0x01}}, 65536.0},
        {"top bit", {{0, 0x80}}, 2.0},
        {"all ones", {{0, 0xff}, {1, 0xff}, {2, 0xff}, {3, 0xff}, {4, 0xff}, {5, 0xff}, {6, 0xff}, {7, 0xff}}, 1.0},
        {"eight bytes after two zero bytes",
         {{2, 0x12}, {3, 0x34}, {4, 0x56}, {5, 0x78}, {6, 0x9a}, {7, 0xbc}, {8, 0xde}, {9, 0xf0}},
         std::ldexp(1.0, 80) / 0x123456789abcdef0p0},
        {"first non-zero at 60, short window", {{60, 0x01}, {61, 0x02}, {62, 0x03}, {63, 0x04}},
         std::ldexp(1.0, 512) / 0x01020304},
        {"only the last byte", {{63, 0x01}}, std::ldexp(1.0, 512)},
    };
    for (const Case& c : cases) {
        Bytes64 hash{};
        // Bytes not listed stay zero from the value-initialised hash.
        for (const auto& [at, value] : c.bytes) hash[at] = value;
        // Infinity is compared exactly; finite values go through EXPECT_DOUBLE_EQ, which allows a
        // few ULPs of rounding in the expected quotients.
        if (std::isinf(c.difficulty)) {
            EXPECT_EQ(hash_difficulty(hash), c.difficulty) << c.what;
        } else {
            EXPECT_DOUBLE_EQ(hash_difficulty(hash), c.difficulty) << c.what;
        }
    }
}
