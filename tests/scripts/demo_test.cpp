// scripts/demo as a user runs it: on a terminal, stopped with Ctrl-C (and
// another signal), stopped while it starts, and started while something
// else holds its port. The demo runs the programs
// of this build, on a port of the test's choosing.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/pool-bridge/bridge_process.hpp"
#include "tests/support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;

ProcessResult run_demo(int port, const ProcessOptions& extra = {}) {
    ProcessOptions options = extra;
    options.stdout_on_terminal = true;
    options.env.emplace_back("DEMO_PORT", std::to_string(port));
    options.env.emplace_back("DEMO_BUILD_DIR", OVIK_BUILD_DIR);
    options.env.emplace_back("DEMO_SKIP_BUILD", "1");
    options.env.emplace_back("DEMO_SECONDS", "60");
    return run_process({"/bin/bash", DEMO_SCRIPT}, options);
}

// A port that was free a moment ago: a bridge's, once it has stopped.
int free_port() {
    BridgeProcess probe;
    const int port = probe.port();
    probe.stop();
    return port;
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::string line_starting(const std::string& text, const std::string& start) {
    const std::size_t at = text.find(start);
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
}

// Ctrl-C, or a SIGINT sent to the demo alone and followed 50 ms later by a
// signal of another kind. In the rows with a second signal one stand-in GPU
// hangs in a driver call for ten minutes: the miner, which waits for it
// after a lone stop, ends in time only when the second signal reaches it
// too. In time: within five minutes, for a lone stop waits for the batches
// in flight, which under sanitizers on a busy machine take a minute or more.
struct StopCase {
    const char* name;
    bool ctrl_c;
    std::optional<int> second_signal;
    friend void PrintTo(const StopCase& row, std::ostream* out) { *out << row.name; }
};

class DemoStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(DemoStop, TheMinerStopsFirstThenTheBridge) {
    const StopCase& row = GetParam();
    const int port = free_port();
    ProcessOptions options;
    options.signal_when = "[stats]";
    options.interrupt_on_terminal = row.ctrl_c;
    options.second_signal = row.second_signal;
    if (row.second_signal) options.env.emplace_back("VEZEZIRUZ_SIM_FAIL", "cudaEventSynchronize@3:hold=600000");
    const ProcessResult result = run_demo(port, options);
    const auto ended = std::chrono::steady_clock::now();

    ASSERT_TRUE(result.signalled_at) << result.out << result.err;
    EXPECT_LT(ended - *result.signalled_at, 5min);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string summary = line_starting(result.out, "summary:");
    EXPECT_TRUE(contains(summary, "rejected 0 ")) << result.out;
    EXPECT_TRUE(contains(summary, "abandoned 0 ")) << result.out;
    EXPECT_FALSE(contains(result.out, "LOST")) << result.out;
    EXPECT_TRUE(contains(result.out, "demo: the miner exited with status 0")) << result.out;
    // The bridge stopped after the miner's summary, and let the port go.
    EXPECT_LT(result.out.find("summary:"), result.out.find("bridge counters:")) << result.out;
    EXPECT_NO_THROW(BridgeProcess({"--port", std::to_string(port)}));
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoStop,
                         ::testing::Values(StopCase{"CtrlC", true, std::nullopt},
                                           StopCase{"IntThenTerm", false, SIGTERM},
                                           StopCase{"IntThenHup", false, SIGHUP}),
                         [](const auto& test) { return std::string(test.param.name); });

// Processes, of any owner, with `argument` among their arguments.
std::vector<pid_t> processes_with_argument(const std::string& argument) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        for (std::string arg; std::getline(cmdline, arg, '\0');)
            if (arg == argument) found.push_back(std::stoi(name));
    }
    return found;
}

// A SIGTERM that lands after the miner has started but before the demo has
// recorded it (the demo pauses there for the test): the miner gets it and
// stops in order, and nothing of the demo's is left running.
TEST(Demo, ASignalWhileTheMinerStartsLeavesNothingRunning) {
    const int port = free_port();
    ProcessOptions options;
    options.signal_when = "GPU0 : ";
    options.signal = SIGTERM;
    options.stop_reading_at_exit = true;
    options.env.emplace_back("DEMO_PAUSE_AFTER_MINER_START", "2");
    const ProcessResult result = run_demo(port, options);

    const std::vector<pid_t> left = processes_with_argument("http://127.0.0.1:" + std::to_string(port));
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << "the miner outlived the demo";
    ASSERT_TRUE(result.signalled_at) << result.out << result.err;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "demo: the miner exited with status 0")) << result.out;
    EXPECT_LT(result.out.find("summary:"), result.out.find("bridge counters:")) << result.out;
    EXPECT_NO_THROW(BridgeProcess({"--port", std::to_string(port)}));
}

// A HUP and, 20 ms later, a TERM at a few moments of the demo's start,
// before its miner runs: it ends with the first one's status, without a
// shell error, with nothing of its own left running and its temporary
// folder gone. A start that was quicker than the signals has a miner, and
// the demo ends with its status: 0 after an orderly stop, or that of the
// signal that ended it before it had set its handlers.
TEST(Demo, TwoSignalsWhileItStartsLeaveNothingBehind) {
    char scratch_template[] = "/tmp/demo_test_XXXXXX";
    ASSERT_NE(::mkdtemp(scratch_template), nullptr);
    const std::filesystem::path scratch = scratch_template;
    for (const auto into_the_start : {20ms, 60ms, 120ms, 250ms}) {
        SCOPED_TRACE(std::to_string(into_the_start.count()) + " ms into the start");
        const int port = free_port();
        ProcessOptions options;
        options.signal_deadline = into_the_start;
        options.signal = SIGHUP;
        options.second_signal = SIGTERM;
        options.second_signal_after = 20ms;
        options.stop_reading_at_exit = true;
        options.env.emplace_back("TMPDIR", scratch.string());
        const ProcessResult result = run_demo(port, options);

        // The bridge has the port among its arguments, the miner the URL.
        std::vector<pid_t> left = processes_with_argument(std::to_string(port));
        for (const pid_t pid : processes_with_argument("http://127.0.0.1:" + std::to_string(port)))
            left.push_back(pid);
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        EXPECT_TRUE(left.empty()) << "the bridge or the miner outlived the demo";
        ASSERT_TRUE(result.signalled_at) << result.out << result.err;
        EXPECT_TRUE(result.status == 129 || result.status == 0 || result.status == 143)
            << result.status << result.out << result.err;
        for (const char* shell_error : {"unbound variable", "command not found", ": line "})
            EXPECT_FALSE(contains(result.err, shell_error)) << result.err;
        EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "the demo's temporary folder is left";
    }
    std::filesystem::remove_all(scratch);
}

TEST(Demo, ATakenPortStopsItBeforeTheMiner) {
    BridgeProcess holder;
    const ProcessResult result = run_demo(holder.port());

    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "pool_bridge: cannot listen on 127.0.0.1:" + std::to_string(holder.port()) +
                                         ": Address already in use"))
        << result.err;
    EXPECT_TRUE(contains(result.err, "the miner was not started")) << result.err;
    EXPECT_FALSE(contains(result.out, "[GPU")) << result.out;
    EXPECT_EQ(holder.counters().getwork, 0u);
}

}  // namespace
