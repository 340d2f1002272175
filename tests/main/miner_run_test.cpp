// The whole miner in-process: the shared objects, the job poller, the
// submit workers and GPU workers on stand-in GPUs, and the main loop,
// against the test pool bridge.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "src/main/main_loop.hpp"
#include "tests/gpu/stand_in_devices.hpp"
#include "tests/pool-bridge/bridge_process.hpp"
#include "tests/support/fake_time.hpp"
#include "tests/support/std_regex.hpp"

namespace {

using namespace std::chrono_literals;

// A share target of 0000ffff…: one nonce in 65536 makes a share.
const std::string SHARE_TARGET = "0000" + std::string(124, 'f');

// Gathers the lines the miner writes, standard output and errors apart, under one mutex because
// the main loop and the miner threads all write through the same LineOutput.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> out, err;
    // Both callbacks capture `this`, so the LineOutput handed to the miner stays tied to this
    // object; the mutex already keeps Lines from being copied or moved.
    LineOutput output{[this](std::string_view l) { std::lock_guard g(mutex); out.emplace_back(l); },
                      [this](std::string_view l) { std::lock_guard g(mutex); err.emplace_back(l); }};
    // Only standard-output lines are searched, with regex_search so the pattern may match anywhere
    // in a line, and they come back in the order they were written.
    std::vector<std::string> matching(const std::regex& pattern) {
        std::lock_guard g(mutex);
        std::vector<std::string> found;
        for (const std::string& l : out)
            if (std::regex_search(l, pattern)) found.push_back(l);
        return found;
    }
};

// Lists the name in /proc/self/task/<tid>/comm of every thread of this process; a multiset keeps
// repeated names so a test can count them, and an unreadable /proc gives an empty set.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        // Skips the "." and ".." entries, which are not threads.
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    if (dir) closedir(dir);
    return names;
}

class MinerRun : public StandInDevices {
protected:
    MinerRun() : StandInDevices(SMALL_DEVICES) {}
    // Set once for the whole suite so the miner writes uncoloured lines, as the exact-text checks
    // expect.
    static void SetUpTestSuite() { setenv("NO_COLOR", "1", 1); }

    // Starts the miner on `kinds[i]` at device `devices[i]`, the main loop
    // stopping itself after `ticks` ticks (0: the flag is set before it
    // starts) once `until` holds, looked at every ten ticks (a slow build
    // needs longer), after LAST_TICK ticks at the latest; `during` runs at
    // the tick before the first stop it allows. `ticks_run` tells how many
    // ticks the main loop ran.
    int run(BridgeProcess& bridge, const std::vector<std::pair<KernelKind, int>>& gpus, int ticks,
            const std::function<void()>& during = {}, const std::function<bool()>& until = {}) {
        // Getwork and submission each get their own client set for the same user and worker; the
        // getwork client waits up to 20 s, the submit client 5 s.
        auto getwork = std::make_shared<SessionClients>();
        getwork->user = pool_client_new(bridge.url(), "qzMiner", "rig", 20s, false);
        auto submit = std::make_shared<SessionClients>();
        submit->user = pool_client_new(bridge.url(), "qzMiner", "rig", 5s, false);
        std::vector<GpuSlot> slots;
        for (auto [kind, device] : gpus) {
            Result<GpuContext> gpu = gpu_open(device, 256, kind);
            EXPECT_TRUE(gpu) << gpu.error().message();
            // Every slot pairs its opened context with the same GEOMETRY, which the whole-batch
            // check on the hash counters relies on.
            slots.push_back({std::move(*gpu), GEOMETRY});
        }
        MinerSeams seams;
        seams.shutdown_requested = &shutdown;
        seams.lines = lines.output;
        // The hook lets a test replace seams such as thread start or the random source before any
        // thread starts.
        if (adjust_seams) adjust_seams(seams);
        std::optional<MinerThreads> miner = start_miner_threads(cli, std::move(slots),
                                                         std::make_shared<DevFeeState>(std::nullopt, 1, steady_now()),
                                                         getwork, submit, seams);
        // The main loop still runs after a start failure, so the threads that did start go through
        // the ordinary shutdown.
        EXPECT_EQ(miner->start_failure.has_value(), expect_start_failure);
        // The shared pointers are kept in the fixture so the tests can read stats, counters and
        // the stop flag after `miner` is gone.
        stats = miner->shared.mining.stats;
        hash_counters = miner->shared.hash_counters;
        stop_flag = miner->shared.mining.stop_flag;

        MainLoopSeams loop;
        loop.shutdown_requested = &shutdown;
        loop.lines = lines.output;
        // Only device 2 gives an NVML reading, 250000 mW and 1500 MHz, which the stats line shows
        // as "250 W … 1500 MHz"; every other device returns -1 and gets the short item.
        loop.nvml_read = [](int device, std::uint32_t* power, std::uint32_t*, std::uint32_t* clock) {
            if (device != 2) return -1;
            *power = 250000;
            *clock = 1500;
            return 0;
        };
        int tick = 0;
        // Each tick really sleeps, then counts. With ticks = 35, `during` runs at tick 34; from
        // tick 35 on, `until` is asked only at ticks 40, 50, …; at LAST_TICK the loop stops
        // whatever `until` says. Without `until`, the stop comes at exactly `ticks`.
        loop.sleep = [&](std::chrono::steady_clock::duration d) {
            std::this_thread::sleep_for(d);
            if (++tick == ticks - 1 && during) during();
            const bool reached = tick >= ticks && (!until || (tick % 10 == 0 && until()));
            if (reached || tick >= LAST_TICK) shutdown.store(true);
        };
        // Setting the flag before the loop starts means the main loop never sleeps, so `ticks_run`
        // stays 0.
        if (ticks == 0) shutdown.store(true);
        // The whole end record is kept for the checks on start_failure and threads_left_running.
        last_end = run_main_loop(*miner, cli.stats_every, loop);
        ticks_run = tick;
        return last_end.status;
    }

    // Valid only after run(), which sets hash_counters; it sums one counter per GPU slot.
    std::uint64_t total_hashes() const {
        std::uint64_t sum = 0;
        for (const auto& c : *hash_counters) sum += c.load();
        return sum;
    }

    // Ten minutes of ticks: what only a hang outlasts, sanitizers and a busy
    // machine included.
    static constexpr int LAST_TICK = 6000;
    static constexpr LaunchGeometry GEOMETRY{8, 64, 4};  // 2048 nonces a batch
    // Two submit threads give the "≤ 2 in flight" line and the submit0/submit1 thread names;
    // stats_every 1 asks for a [stats] line every second.
    Cli cli = [] {
        Cli c;
        c.stats_every = 1;
        c.submit_threads = 2;
        c.wait_ms = 1000;
        return c;
    }();
    std::atomic<bool> shutdown{false};
    Lines lines;
    std::shared_ptr<MinerStats> stats;
    std::shared_ptr<HashCounters> hash_counters;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::function<void(MinerSeams&)> adjust_seams;
    bool expect_start_failure = false;
    ShutdownEnd last_end;
    int ticks_run = 0;
};

// Group 1 captures the per-GPU items, which each case checks against its own pattern; rejected,
// stale, duplicates and GPU≠host must all be 0.
const std::regex STATS_LINE(
    R"(^\[stats\] \d+\.\d MH/s \((.*)\) \| accepted \d+ rejected 0 stale 0 duplicates 0 \(dedup \d+\) abandoned \d+ )"
    R"(\(queue full \d+\) \| queue \d+ \| blocks \d+ \(late \d+\) \| job \S+ \[user\] diff \S* \| GPU≠host 0 \| )"
    R"(net err \d+ \| \d+ s$)");
// Group 1 is the total hash count and group 2 the accepted count; the test compares both with the
// shared counters.
const std::regex SUMMARY_LINE(
    R"(^summary: (\d+) hashes in \d+ s \(\d+\.\d MH/s avg\) \| accepted (\d+) rejected 0 stale 0 duplicates 0 )"
    R"(\(dedup \d+\) abandoned \d+ \(queue full \d+\) \| blocks \d+ \| GPU≠host 0$)");

TEST_F(MinerRun, OneAndTwoWorkersMineRealJobsAndEveryShareVerifies) {
    struct Case {
        const char* what;
        std::vector<std::pair<KernelKind, int>> gpus;
        std::regex items;  // the per-GPU items of a [stats] line
    };
    const Case cases[] = {
        {"one worker", {{KernelKind::energy, DEVICE_90}},
         std::regex(R"(^GPU2 \d+\.\d \[250 W \d+\.\d\d MH/s/W 1500 MHz( busy \d+\.\d%)?\]$)")},
        // The device list 2, 1: slot 0 is GPU 2; hb89 keeps no busy figure
        // and GPU 1 has no NVML reading, so its item is the short form.
        {"two workers", {{KernelKind::energy, DEVICE_90}, {KernelKind::hb89, DEVICE_89}},
         std::regex(R"(^GPU2 \d+\.\d \[250 W \d+\.\d\d MH/s/W 1500 MHz( busy \d+\.\d%)?\], GPU1 \d+\.\d$)")},
    };
    // Each case starts clean: the shutdown flag reset, earlier lines dropped, and a fresh bridge
    // that rotates its job every 700 ms.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shutdown.store(false);
        lines.out.clear();
        BridgeProcess bridge({"--share-target", SHARE_TARGET, "--rotate-ms", "700"});
        std::multiset<std::string> names;
        // The thread names are taken at tick 34, while every thread still runs; from tick 35 the
        // run stops at the first tenth tick on which the bridge has accepted a share.
        EXPECT_EQ(run(bridge, c.gpus, 35, [&] { names = thread_names(); }, [&] { return bridge.counters().accepted > 0; }),
                  0);
        const BridgeCounters counters = bridge.counters();

        EXPECT_EQ(names.count("getwork"), 1u);
        EXPECT_EQ(names.count("submit0") + names.count("submit1"), 2u);
        EXPECT_EQ(names.count("gpu2"), 1u);
        // A thread is named after its slot's device, so gpu1 exists only in the two-GPU case.
        EXPECT_EQ(names.count("gpu1"), c.gpus.size() == 2 ? 1u : 0u);

        EXPECT_EQ(counters.invalid, 0u);
        EXPECT_GT(counters.accepted, 0u);
        EXPECT_EQ(stats->gpu_mismatch.load(), 0u);
        for (const auto& h : *hash_counters) {
            EXPECT_GT(h.load(), 0u);
            // Each batch adds 8 × 64 × 4 = 2048 hashes, so any count that is not a multiple of
            // 2048 would show a partial batch.
            EXPECT_EQ(h.load() % (std::uint64_t{GEOMETRY.blocks} * GEOMETRY.threads * GEOMETRY.iters), 0u)
                << "only whole batches are counted";
        }

        // With two submit threads and the default queue, the line reads ≤ 2 in flight and ≤ 64
        // queued candidates.
        EXPECT_EQ(lines.matching(std::regex("^submission: ")),
                  std::vector<std::string>{
                      "submission: ≤ 2 in flight, queue ≤ 64 candidates (weakest dropped beyond, never a block)"});
        const std::vector<std::string> stats_lines = lines.matching(std::regex(R"(^\[stats\])"));
        EXPECT_GE(stats_lines.size(), 2u);
        for (const std::string& line : stats_lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, STATS_LINE)) << line;
            EXPECT_TRUE(std::regex_match(m[1].str(), c.items)) << line;
        }
        const std::vector<std::string> shutdown_lines =
            lines.matching(std::regex("^shutdown requested — finishing current batches…$"));
        EXPECT_EQ(shutdown_lines.size(), 1u);
        const std::vector<std::string> summary = lines.matching(std::regex("^summary: "));
        ASSERT_EQ(summary.size(), 1u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(summary[0], m, SUMMARY_LINE)) << summary[0];
        EXPECT_EQ(std::stoull(m[1].str()), total_hashes());
        EXPECT_EQ(std::stoull(m[2].str()), stats->user.accepted.load());
        // Checked on out.back() without the lock; by this point run() has returned.
        EXPECT_EQ(lines.out.back(), summary[0]) << "the summary comes last";
    }
}

TEST_F(MinerRun, GpuFailureMidMiningShutsTheWholeMinerDownInOrder) {
    BridgeProcess bridge({"--share-target", SHARE_TARGET});
    // A failure that leaves the context usable, so that both destructions show.
    sim::fail_call("cudaEventSynchronize", 40, cudaErrorUnknown);
    // The main loop would run to its last tick; the failing worker ends it.
    EXPECT_EQ(run(bridge, {{KernelKind::energy, DEVICE_90}, {KernelKind::energy, DEVICE_89}}, LAST_TICK),
              GPU_FAILURE_STATUS)
        << "a run a GPU failure ended is a failure";
    // Fewer than LAST_TICK ticks shows the failing worker, not the tick limit, ended the run.
    EXPECT_LT(ticks_run, LAST_TICK) << "the failing worker ended the run";
    // Exactly one error line: only the worker whose call failed reports, and either GPU 1 or GPU 2
    // may be that worker.
    ASSERT_EQ(lines.err.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines.err[0],
                                 std::regex(R"(^\[GPU\] worker thread stopped on error: GPU [12] \[energy\]: )"
                                            R"(qtc_mine_collect: cudaEventSynchronize\(c->ev_done\[buf\]\): )"
                                            R"(unknown error$)")))
        << lines.err[0];
    EXPECT_TRUE(stop_flag->load());
    EXPECT_EQ(lines.matching(std::regex("^shutdown requested")).size(), 1u);
    EXPECT_EQ(lines.matching(SUMMARY_LINE).size(), 1u);
    // No stream is left, so both GPU contexts were destroyed: the healthy worker stopped as well.
    EXPECT_EQ(sim::live_objects().streams, 0u) << "both contexts destroyed: the other worker stopped too";
}

// A miner thread that cannot be created, or one that runs out of memory:
// the threads that did start stop through the ordinary shutdown (its line,
// the summary), none is left running, and the status is a failure.
TEST_F(MinerRun, AThreadNotStartedOrOutOfMemoryStopsTheMinerInOrder) {
    struct Case {
        const char* what;
        std::function<void(MinerSeams&)> adjust;
        bool start_fails;
        std::string err;
    };
    const Case cases[] = {
        {"the second GPU's thread refused",
         [](MinerSeams& seams) {
             // Only the thread named gpu1 is refused, with EAGAIN as thread creation reports it,
             // so getwork, the submit threads and gpu2 have already started.
             seams.before_thread_start = [](const std::string& name) {
                 if (name == "gpu1") throw std::system_error(EAGAIN, std::generic_category());
             };
         },
         true, ""},
        {"out of memory in the GPU workers",
         [](MinerSeams& seams) {
             // Every call to the random seam throws bad_alloc inside the GPU workers, so they fail
             // after the miner has started and start_failure stays empty.
             seams.random = [](std::span<std::uint8_t>) -> Result<void> { throw std::bad_alloc(); };
         },
         false, "out of memory: the miner stops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shutdown.store(false);
        lines.out.clear();
        lines.err.clear();
        adjust_seams = c.adjust;
        expect_start_failure = c.start_fails;
        BridgeProcess bridge({"--share-target", SHARE_TARGET});
        // 600 ticks is only a bound: the failure ends the run well before it.
        EXPECT_EQ(run(bridge, {{KernelKind::energy, DEVICE_90}, {KernelKind::energy, DEVICE_89}}, 600),
                  GPU_FAILURE_STATUS);
        if (c.start_fails) {
            ASSERT_TRUE(last_end.start_failure);
            EXPECT_EQ(last_end.start_failure->chain(),
                      "cannot start the miner's threads: " + std::generic_category().message(EAGAIN));
        } else {
            EXPECT_FALSE(last_end.start_failure);
            ASSERT_FALSE(lines.err.empty());
            EXPECT_NE(lines.err[0].find(c.err), std::string::npos) << lines.err[0];
        }
        EXPECT_FALSE(last_end.threads_left_running);
        EXPECT_EQ(lines.matching(std::regex("^shutdown requested")).size(), 1u);
        EXPECT_EQ(lines.matching(SUMMARY_LINE).size(), 1u);
        const std::multiset<std::string> names = thread_names();
        // After run() returns, none of the miner's named threads is still alive in the process.
        for (const char* name : {"getwork", "submit0", "submit1", "gpu1", "gpu2"}) EXPECT_EQ(names.count(name), 0u) << name;
        EXPECT_EQ(sim::live_objects().streams, 0u) << "every GPU context destroyed";
    }
}

TEST_F(MinerRun, StopWithinTheFirstTickGivesNoStatsLine) {
    BridgeProcess bridge;
    // Zero submit threads and a zero queue are raised to one each, as the submission line below
    // shows.
    cli.submit_threads = 0;
    cli.submit_queue = 0;
    std::multiset<std::string> names;
    // With ticks 0 the loop stops before its first tick, yet it still writes the shutdown line and
    // the summary.
    EXPECT_EQ(run(bridge, {{KernelKind::compact, DEVICE_90}}, 0), 0);
    EXPECT_TRUE(lines.matching(std::regex(R"(^\[stats\])")).empty());
    EXPECT_EQ(lines.matching(std::regex("^submission: ")),
              std::vector<std::string>{
                  "submission: ≤ 1 in flight, queue ≤ 1 candidates (weakest dropped beyond, never a block)"});
    EXPECT_EQ(lines.matching(std::regex("^shutdown requested")).size(), 1u);
    EXPECT_EQ(lines.matching(SUMMARY_LINE).size(), 1u);
}

// The main loop alone, on fake time: shared objects without threads, no GPU.
struct IdleMiner {
    // Builds by hand the shared objects the main loop reads, with empty counter sets, a queue of
    // 64 and no thread running.
    IdleMiner() {
        MinerShared& s = miner.shared;
        s.busy_counters = std::make_shared<HashCounters>(0);
        s.mining.slot = std::make_shared<JobSlot>(time.clock());
        s.mining.stats = std::make_shared<MinerStats>();
        s.mining.stop_flag = std::make_shared<std::atomic<bool>>(false);
        s.hash_counters = std::make_shared<HashCounters>(0);
        s.mining.queue = std::make_shared<SubmitQueue>(s.mining.stats, 64);
        s.drain = std::make_shared<SubmitDrain>(std::make_shared<const SessionClients>());
    }

    // The [stats] lines of a main loop that runs for `span` of fake time.
    std::vector<std::string> stats_lines(std::uint64_t stats_every, std::chrono::seconds span) {
        MainLoopSeams loop;
        loop.shutdown_requested = &shutdown;
        loop.lines = lines.output;
        loop.clock = time.clock();
        // Sleeping only advances the fake clock, so a minute of main loop costs no real time; the
        // loop stops once the slept time reaches `span`.
        loop.sleep = [&](std::chrono::steady_clock::duration d) {
            time.advance(d);
            if (time.slept() >= span) shutdown.store(true);
        };
        run_main_loop(miner, stats_every, loop);
        return lines.matching(std::regex(R"(^\[stats\])"));
    }

    FakeTime time;
    MinerThreads miner;
    std::atomic<bool> shutdown{false};
    Lines lines;
};

TEST(MainLoop, StatsPeriodOfAnySizeNeverWraps) {
    struct Case {
        std::uint64_t stats_every;
        std::size_t lines_in_a_minute;
    };
    // 0 behaves like 1 (60 lines a minute) and 10 gives 6. 9223372036 s is about the most whole
    // seconds a signed 64-bit nanosecond count holds; the larger periods must give no line rather
    // than wrap into a short one.
    const Case cases[] = {
        {0, 60},  // like 1
        {1, 60},
        {10, 6},
        {9223372036, 0},  // the most whole seconds the clock holds
        {9223372037, 0},
        {std::uint64_t{1} << 63, 0},
        {UINT64_MAX, 0},
    };
    for (const Case& c : cases) {
        IdleMiner idle;
        EXPECT_EQ(idle.stats_lines(c.stats_every, 60s).size(), c.lines_in_a_minute) << c.stats_every;
    }
}

TEST(MainLoop, StatsLineShowsThePoolsJobTextSafely) {
    IdleMiner idle;
    // The job id holds an escape sequence and U+202E, the third field a bell byte and a lone 0xff
    // byte.
    job_slot_install(*idle.miner.shared.mining.slot,
                     std::make_shared<const Job>(Job{std::nullopt, "j\x1b[2J#\xe2\x80\xae" "1", "\x07\xff", "", {}, {}, {},
                                                     {}, false}));
    const std::vector<std::string> lines = idle.stats_lines(1, 2s);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("| job j\\x1b[2J#\\u202e1 [user] diff \\x07\xef\xbf\xbd |"), std::string::npos) << lines[0];
    // The escaping applies only to the line: the job kept in the slot is unchanged.
    EXPECT_EQ(job_slot_get(*idle.miner.shared.mining.slot).second->job_id, "j\x1b[2J#\xe2\x80\xae" "1");
}

// GPU workers waiting for room in the block queue: a line at once, then at
// most one every 10 s while workers wait or more waits come (with the
// blocks waiting now, the waits in all and the time of the first), and a
// last one at the shutdown when waits came since the last line.
TEST(MainLoop, BlockWaitsAreReportedAtMostEveryTenSeconds) {
    struct Case {
        const char* what;
        bool new_wait_every_tick;  // from 3 s to 25 s, else one wait held all along
        std::vector<std::pair<int, int>> lines;  // blocks waiting, waits in all
    };
    const Case cases[] = {
        {"a new wait every tick", true, {{2, 1}, {2, 101}, {2, 201}, {0, 220}}},
        {"one long wait", false, {{2, 1}, {2, 1}, {2, 1}}},
    };
    for (const Case& c : cases) {
        IdleMiner idle;
        SubmitQueue& queue = *idle.miner.shared.mining.queue;
        MainLoopSeams loop;
        loop.shutdown_requested = &idle.shutdown;
        loop.lines = idle.lines.output;
        loop.clock = idle.time.clock();
        loop.sleep = [&](std::chrono::steady_clock::duration d) {
            idle.time.advance(d);
            const auto t = idle.time.slept();
            // Taken because the main loop reads block_waits and blocks_waiting under the same
            // lock.
            std::lock_guard lock(queue.lock);
            const bool waiting = t >= 3s && t < 25s;
            if (waiting && (c.new_wait_every_tick || queue.block_waits == 0)) ++queue.block_waits;
            queue.blocks_waiting = waiting ? 2 : 0;
            if (t >= 30s) idle.shutdown.store(true);
        };
        // A stats period of 1000 s keeps [stats] lines out of the 30 s run.
        run_main_loop(idle.miner, 1000, loop);
        std::vector<std::string> want;
        for (auto [waiting, total] : c.lines)
            want.push_back(fmt::format("[pool] block queue full (1024 blocks) since 3 s: {} blocks wait for room, {} "
                                       "waits in all — the pool takes blocks slower than they are found; the GPUs "
                                       "pause until it catches up",
                                       waiting, total));
        EXPECT_EQ(idle.lines.matching(std::regex("block queue full")), want) << c.what;
    }
}

TEST(StatsLine, GpuItemsInTheirTwoForms) {
    struct Case {
        int device;
        double mhs;
        std::uint64_t busy;
        int rc;
        std::uint32_t power_mw, clock_mhz;
        const char* want;
    };
    // Busy is in tenths of a percent (975 gives 97.5%) and power in milliwatts: 123.456 MH/s at
    // 250 W gives 0.49 MH/s/W, and 80400 mW gives 80 W and 10.0 / 80.4 ≈ 0.12. A zero busy value
    // is left out. Without a reading (rc -1), or at 0 W, only the busy figure stays in the
    // brackets.
    const Case cases[] = {
        {0, 123.456, 975, 0, 250000, 1980, "GPU0 123.5 [250 W 0.49 MH/s/W 1980 MHz busy 97.5%]"},
        {1, 10.0, 0, 0, 80400, 1500, "GPU1 10.0 [80 W 0.12 MH/s/W 1500 MHz]"},
        {2, 5.04, 975, -1, 250000, 1500, "GPU2 5.0 [busy 97.5%]"},
        {3, 5.0, 0, -1, 0, 0, "GPU3 5.0"},
        {4, 7.24, 1000, 0, 0, 1500, "GPU4 7.2 [busy 100.0%]"},  // 0 W: the short form
    };
    for (const Case& c : cases)
        EXPECT_EQ(stats_gpu_item(c.device, c.mhs, c.busy, c.rc, c.power_mw, c.clock_mhz), c.want);
}

}  // namespace
