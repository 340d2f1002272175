#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "src/cli/cli.hpp"
#include "src/cli/decimal.hpp"
#include "src/cli/did_you_mean.hpp"
#include "tests/support/subprocess.hpp"

namespace {

std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/ovik_dtc");
    return cli_parse_args(args);
}

}  // namespace

TEST(CliParse, NoArgumentsGiveTheDefaults) {
    const auto parsed = parse({});
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    const Cli& cli = std::get<Cli>(parsed);
    EXPECT_EQ(cli.pool, "http://127.0.0.1:9412");
    EXPECT_EQ(cli.kernel, "auto");
    EXPECT_EQ(cli.wait_ms, 20000u);
    EXPECT_EQ(cli.stats_every, 10u);
    EXPECT_EQ(cli.throttle_ms, 0u);
    EXPECT_EQ(cli.cap, 256u);
    EXPECT_EQ(cli.submit_threads, 4u);
    EXPECT_EQ(cli.submit_queue, 64u);
    EXPECT_EQ(cli.hashrate_hint, 0.0);
    EXPECT_EQ(cli.dev_fee_period_s, 1000u);
    EXPECT_FALSE(cli.cpu_spin || cli.retune || cli.no_autotune || cli.no_dev_fee || cli.allow_unsigned_jobs ||
                 cli.require_signed_jobs);
    EXPECT_FALSE(cli.address || cli.worker || cli.gpu_list || cli.iters || cli.blocks || cli.threads ||
                 cli.selftest || cli.vectors || cli.dev_address);
}

TEST(CliParse, AcceptedValues) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const Cli&)> holds;
        const char* what;
    };
    using List = std::vector<std::int32_t>;
    const Case cases[] = {
        {{"--gpu-list", "0,1", "--gpu-devices", "1"}, [](const Cli& c) { return c.gpu_list == List{0, 1, 1}; },
         "alias joins the list in order"},
        {{"--gpu-devices=3", "--gpu-list", "2,2"}, [](const Cli& c) { return c.gpu_list == List{3, 2, 2}; },
         "alias first, duplicates kept"},
        {{"--gpu-list=-1"}, [](const Cli& c) { return c.gpu_list == List{-1}; }, "negative index after ="},
        {{"--gpu-list=-2147483648,2147483647"},
         [](const Cli& c) { return c.gpu_list == List{INT32_MIN, INT32_MAX}; }, "i32 range edges"},
        {{"--cap", "4294967295"}, [](const Cli& c) { return c.cap == 4294967295u; }, "u32 upper edge"},
        {{"--cap=0", "--blocks", "+7"}, [](const Cli& c) { return c.cap == 0 && c.blocks == 7u; }, "0 and +7"},
        {{"--wait-ms", "18446744073709551615"}, [](const Cli& c) { return c.wait_ms == UINT64_MAX; },
         "u64 upper edge"},
        {{"--hashrate-hint", "2.5e6"}, [](const Cli& c) { return c.hashrate_hint == 2500000.0; }, "float"},
        {{"--hashrate-hint=inf"}, [](const Cli& c) { return std::isinf(c.hashrate_hint); }, "inf is a float"},
        {{"--pool="}, [](const Cli& c) { return c.pool.empty(); }, "empty value after ="},
        {{"--pool", ""}, [](const Cli& c) { return c.pool.empty(); }, "empty separate value"},
        {{"--worker=--x"}, [](const Cli& c) { return c.worker == "--x"; }, "hyphen value after ="},
        {{"--worker", "caf\xc3\xa9-\xf0\x9f\x98\x80"}, [](const Cli& c) { return c.worker == "caf\xc3\xa9-\xf0\x9f\x98\x80"; },
         "UTF-8 kept as typed"},
        {{"--allow-unsigned-jobs"}, [](const Cli& c) { return c.allow_unsigned_jobs; }, "hidden flag accepted"},
        {{"--address", "qz1", "--kernel", "fast89", "--no-autotune", "--submit-threads", "1"},
         [](const Cli& c) { return c.address == "qz1" && c.kernel == "fast89" && c.no_autotune && c.submit_threads == 1; },
         "mixed"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << c.what << ": " << std::get<CliExit>(parsed).err;
        EXPECT_TRUE(c.holds(std::get<Cli>(parsed))) << c.what;
    }
}

TEST(CliParse, UsageErrorsExitWithStatus2AndAHint) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--cap", "4294967296"}, "error: --cap: invalid value '4294967296': number too large to fit in target type"},
        {{"--blocks=-1"}, "error: --blocks: invalid value '-1': invalid digit found in string"},
        {{"--iters", "0x10"}, "error: --iters: invalid value '0x10': invalid digit found in string"},
        {{"--gpu-list", "0,x"}, "error: --gpu-list: invalid value 'x': invalid digit found in string"},
        {{"--gpu-list", "0,,1"}, "error: --gpu-list: invalid value '': cannot parse integer from empty string"},
        {{"--gpu-list=2147483648"}, "error: --gpu-list: invalid value '2147483648': number too large to fit in target type"},
        {{"--hashrate-hint", "fast"}, "error: --hashrate-hint: invalid value 'fast': invalid float literal"},
        {{"--pool", "a", "--pool", "b"}, "error: the argument '--pool <POOL>' cannot be used multiple times"},
        {{"--retune", "--retune"}, "error: the argument '--retune' cannot be used multiple times"},
        {{"--pool"}, "error: a value is required for '--pool <POOL>' but none was supplied"},
        {{"--pool", "--retune"}, "error: a value is required for '--pool <POOL>' but none was supplied"},
        {{"--blocks", "-1"}, "error: a value is required for '--blocks <BLOCKS>' but none was supplied"},
        {{"--retune=yes"}, "error: unexpected value 'yes' for '--retune' found; no more were expected"},
        {{"-x"}, "error: unexpected argument '-x' found"},
        {{"stray"}, "error: unexpected argument 'stray' found"},
        {{"--", "stray"}, "error: unexpected argument 'stray' found"},
        {{"--poll", "x"}, "error: unexpected argument '--poll' found\n\n  tip: a similar argument exists: '--pool'"},
        {{"--zzzz"}, "error: unexpected argument '--zzzz' found\n\nUsage"},
        // A quoted URL keeps its user and loses its password, as in the banner.
        {{"--pol=http://miner:S3cr3tPW@127.0.0.1:9"},
         "error: unexpected argument '--pol=http://miner:***@127.0.0.1:9' found\n\n  tip: a similar argument exists: "
         "'--pool'"},
        {{"http://miner:S3cr3tPW@127.0.0.1:9"}, "error: unexpected argument 'http://miner:***@127.0.0.1:9' found"},
        {{"--retune=http://miner:S3cr3tPW@h"},
         "error: unexpected value 'http://miner:***@h' for '--retune' found; no more were expected"},
        {{"--wait-ms=http://miner:S3cr3tPW@h"},
         "error: --wait-ms: invalid value 'http://miner:***@h': invalid digit found in string"},
        // A piece of a list, as the whole value reads (a ',' in the password too).
        {{"--gpu-list=0,http://user:S3cr3tPW@127.0.0.1:1"},
         "error: --gpu-list: invalid value 'http://user:***@127.0.0.1:1': invalid digit found in string"},
        {{"--gpu-list", "0,http://user:S3cr3tPW@127.0.0.1:1"},
         "error: --gpu-list: invalid value 'http://user:***@127.0.0.1:1': invalid digit found in string"},
        {{"--gpu-devices=http://user:S3cr3tPW@127.0.0.1:1,0"},
         "error: --gpu-devices: invalid value 'http://user:***@127.0.0.1:1': invalid digit found in string"},
        {{"--gpu-list=0,http://u:S3cr,3tPW@h"}, "error: --gpu-list: invalid value 'http://u:***': invalid digit"},
        // An option-like argument quoted whole, a URL after ':' or '='.
        {{"--http://u:S3cr3tPW@pool.example:9412/?worker=a"},
         "error: unexpected argument '--http://u:***@pool.example:9412/?worker=a' found"},
        {{"--pool:http://u:S3cr3tPW@pool.example/?a=b"},
         "error: unexpected argument '--pool:http://u:***@pool.example/?a=b' found\n\n  tip: a similar argument "
         "exists: '--pool'"},
        {{"--retune=x,u:S3cr3tPW@h"}, "error: unexpected value 'x,u:***@h' for '--retune' found"},
        {{"http://user%3aS3cr3tPW@h"}, "error: unexpected argument 'http://user%3a***@h' found"},
        {{"--pool=", "--zzzz"}, "error: unexpected argument '--zzzz' found"},
        // A value that is not UTF-8 would reach the pool repaired, so not as typed.
        {{"--address", "qz\xff"}, "error: invalid value for '--address <ADDRESS>': invalid UTF-8 was detected"},
        {{"--worker=w\xc3"}, "error: invalid value for '--worker <WORKER>': invalid UTF-8 was detected"},
        {{"--dev-address", "qz\xed\xa0\x80"}, "error: invalid value for '--dev-address <SS58>': invalid UTF-8 was detected"},
        {{"--pool", "http://\xc0\xaf"}, "error: invalid value for '--pool <POOL>': invalid UTF-8 was detected"},
        {{"--gpu-devices=0,\xff"}, "error: invalid value for '--gpu-devices <GPU_LIST>': invalid UTF-8 was detected"},
        {{"--selftest", "vectors-\xe9.txt"}, "error: invalid value for '--selftest <FICHIER>': invalid UTF-8 was detected"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << c.message;
        const CliExit& exit = std::get<CliExit>(parsed);
        EXPECT_EQ(exit.status, 2) << c.message;
        EXPECT_TRUE(exit.out.empty());
        EXPECT_TRUE(exit.err.starts_with(c.message)) << exit.err;
        EXPECT_EQ(exit.err.find("S3cr3tPW"), std::string::npos) << exit.err;
        EXPECT_TRUE(exit.err.ends_with("\n\nUsage: ovik_dtc [OPTIONS]\n\nFor more information, try '--help'.\n"))
            << exit.err;
    }
}

TEST(CliParse, NeverSuggestsAHiddenOption) {
    const auto parsed = parse({"--allow-unsigned-job"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
    EXPECT_EQ(std::get<CliExit>(parsed).err.find("allow-unsigned-jobs'"), std::string::npos)
        << std::get<CliExit>(parsed).err;
}

TEST(DecimalNumbers, FollowTheIntegerAndFloatSyntax) {
    EXPECT_EQ(check_decimal_integer("-9223372036854775808", INT64_MIN, 0), "");
    EXPECT_EQ(check_decimal_integer("-9223372036854775809", INT64_MIN, 0), "number too small to fit in target type");
    EXPECT_EQ(check_decimal_integer("99999999999999999999999", 0, UINT64_MAX), "number too large to fit in target type");
    EXPECT_EQ(check_decimal_integer("+", 0, 10), "invalid digit found in string");
    EXPECT_EQ(check_decimal_integer(" 1", 0, 10), "invalid digit found in string");
    EXPECT_EQ(parse_decimal_integer("-2147483648"), INT32_MIN);
    for (const char* good : {"1", "-1.5", ".5", "5.", "1e3", "2.5E-6", "+inf", "NaN", "Infinity"})
        EXPECT_EQ(check_decimal_float(good), "") << good;
    for (const char* bad : {"", ".", "e5", "1e", "0x1p3", "1.2.3", " 1", "infin"})
        EXPECT_EQ(check_decimal_float(bad), "invalid float literal") << bad;
}

TEST(DidYouMean, PicksTheMostSimilarNameAboveSevenTenths) {
    EXPECT_NEAR(jaro_similarity("martha", "marhta"), 0.944, 0.001);
    EXPECT_EQ(jaro_similarity("", ""), 1.0);
    EXPECT_EQ(jaro_similarity("abc", ""), 0.0);
    EXPECT_EQ(closest_candidate("retun", {"pool", "retune", "threads"}), "retune");
    EXPECT_EQ(closest_candidate("zzz", {"pool", "retune"}), std::nullopt);
}

TEST(OvikDtcBinary, HelpListsTheVisibleOptions) {
    const ProcessResult help = run_process({OVIK_DTC_BINARY, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.err.empty());
    EXPECT_TRUE(help.out.starts_with(
        "ovik_dtc — Quantus CUDA miner for datacenter GPUs (A100 / H100 / H200 / B200), OvikPool\n"));
    const char* visible[] = {
        "--pool",          "--cpu-spin",       "--address",     "--worker",         "--gpu-list",
        "--iters",         "--blocks",         "--kernel",      "--retune",         "--no-autotune",
        "--threads",       "--selftest",       "--vectors",     "--wait-ms",        "--stats-every",
        "--throttle-ms",   "--cap",            "--submit-threads", "--submit-queue", "--hashrate-hint",
        "--dev-address",   "--dev-fee-period-s", "--no-dev-fee", "--require-signed-jobs",
    };
    std::size_t option_lines = 0;
    for (std::size_t pos = 0; (pos = help.out.find("\n  -", pos)) != std::string::npos; ++pos) ++option_lines;
    EXPECT_EQ(option_lines, std::size(visible) + 2) << help.out;  // plus help and version
    for (const char* name : visible) EXPECT_NE(help.out.find(std::string("  ") + name + " "), std::string::npos) << name;
    for (const char* text : {"-h,--help", "-V,--version", "POOL=http://127.0.0.1:9412", "WAIT_MS=20000",
                             "HASHRATE_HINT=0", "CAP=256", "KERNEL=auto", "--selftest FICHIER", "--dev-address SS58",
                             "(default: `devfee::DEV_ADDRESS`)", "credited for shares",
                             "Default 1000 s = 990 s user + 10 s dev", "a signature that IS present is always verified"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    EXPECT_EQ(help.out.find("--gpu-devices"), std::string::npos);
    EXPECT_EQ(help.out.find("--allow-unsigned-jobs"), std::string::npos);
}

TEST(OvikDtcBinary, VersionAndUsageErrors) {
    const ProcessResult version = run_process({OVIK_DTC_BINARY, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "ovik_dtc 1.0.0\n");
    EXPECT_EQ(run_process({OVIK_DTC_BINARY, "-V"}).out, "ovik_dtc 1.0.0\n");

    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--cap", "4294967296"}, {"--pool"}, {"-x"}, {"--address", "qz\xff"}}) {
        std::vector<std::string> argv = {OVIK_DTC_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult usage = run_process(argv);
        EXPECT_EQ(usage.status, 2) << args[0];
        EXPECT_TRUE(usage.out.empty());
        EXPECT_TRUE(usage.err.starts_with("error: ")) << usage.err;
        EXPECT_NE(usage.err.find("Usage: ovik_dtc_sim [OPTIONS]"), std::string::npos);
        EXPECT_NE(usage.err.find("try '--help'"), std::string::npos);
    }
}
