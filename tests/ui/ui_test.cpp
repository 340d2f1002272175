#include <gtest/gtest.h>

#include <cstring>

#include "src/ui/banner.hpp"
#include "src/ui/colors.hpp"
#include "src/ui/console_safe.hpp"
#include "tests/support/subprocess.hpp"

namespace {

BannerInputs inputs_with(std::vector<std::string> labels) {
    return {"http://127.0.0.1:9412",
            "qzAbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefghij",
            "rig-7",
            std::move(labels),
            "auto",
            "energy",
            false,
            "V17 + HB89 + Fast86/Fast89/Fast120 (auto-selected per GPU)",
            {true, 10}};
}

}  // namespace

TEST(Paint, ExactSequencesWhenColoursAreOn) {
    EXPECT_EQ(paint_if(true, "x", ORANGE, true), "\x1b[1m\x1b[38;2;255;122;56mx\x1b[0m");
    EXPECT_EQ(paint_if(true, "x", GREEN, false), "\x1b[38;2;95;208;126mx\x1b[0m");
    EXPECT_EQ(paint_if(true, "", RED, false), "\x1b[38;2;214;62;0m\x1b[0m");
    EXPECT_EQ(paint_if(true, "text", "", false), "text");
    EXPECT_EQ(paint_if(true, "text", "", true), "text");
    EXPECT_EQ(paint_if(false, "text", CREAM, true), "text");
    const std::pair<std::string_view, std::size_t> palette[] = {{ORANGE_RED, 16}, {CREAM, 19}, {GREY, 19},
                                                                {GREEN, 18},      {RED, 16},   {ORANGE, 18},
                                                                {DARK_GREY, 18}};
    for (const auto& [color, length] : palette) EXPECT_EQ(color.size(), length) << color.substr(1);
}

TEST(Paint, ColoursFollowNoColorAndTheTerminal) {
    struct Case {
        bool no_color_present, terminal, enabled;
    };
    for (const Case c : {Case{false, true, true}, Case{true, true, false}, Case{false, false, false},
                         Case{true, false, false}})
        EXPECT_EQ(colors_enabled_init(c.no_color_present, c.terminal), c.enabled);

    const ProcessResult on_terminal = run_process({BANNER_PROBE}, {{{"NO_COLOR", std::nullopt}}, true});
    EXPECT_NE(on_terminal.out.find("\x1b[1m\x1b[38;2;255;122;56mx\x1b[0m"), std::string::npos) << on_terminal.out;

    const ProcessResult no_color_empty = run_process({BANNER_PROBE}, {{{"NO_COLOR", ""}}, true});
    EXPECT_EQ(no_color_empty.status, 0);
    EXPECT_NE(no_color_empty.out.find("VezeZiruz-QTC"), std::string::npos);
    EXPECT_EQ(no_color_empty.out.find('\x1b'), std::string::npos);

    const ProcessResult piped = run_process({BANNER_PROBE}, {{{"NO_COLOR", std::nullopt}}, false});
    EXPECT_NE(piped.out.find("VezeZiruz-QTC"), std::string::npos);
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
}

// Unit tests run with standard output on a pipe, so these lines are plain.
TEST(Banner, LogoTitleAndLabelLines) {
    const std::vector<std::string> lines = banner_lines(inputs_with({"NVIDIA H100 80GB HBM3"}));
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[0], "\n");
    for (int i = 1; i <= 6; ++i) {
        EXPECT_TRUE(lines[i].starts_with("  ")) << i;
        // Full blocks and their double-line shadow only.
        std::string logo = lines[i].substr(0, i >= 2 && i <= 4 ? lines[i].find("   ", 4) : lines[i].size() - 1);
        for (const char* glyph : {"\u2588", "\u2550", "\u2551", "\u2554", "\u2557", "\u255a", "\u255d", " "})
            for (std::size_t at; (at = logo.find(glyph)) != std::string::npos;) logo.erase(at, std::strlen(glyph));
        EXPECT_EQ(logo, "") << "line " << i;
    }
    EXPECT_TRUE(lines[2].ends_with("   VezeZiruz-QTC\n"));
    EXPECT_TRUE(lines[3].ends_with("   Quantus · Poseidon2 (GPU)\n"));
    EXPECT_TRUE(lines[4].ends_with("   v1.0.0 · V17 + HB89 + Fast86/Fast89/Fast120 (auto-selected per GPU)\n"));
    EXPECT_EQ(lines[7], "\n");
    EXPECT_EQ(lines[8], "  Pool        http://127.0.0.1:9412\n");
    EXPECT_EQ(lines[9], "  Address     qzAbCdEfGh…cdefghij\n");
    EXPECT_EQ(lines[10], "  Worker      rig-7\n");
    EXPECT_EQ(lines[11], "  Cards       NVIDIA H100 80GB HBM3 ×1\n");
    EXPECT_EQ(lines[12], "  Kernel      auto — measured per GPU at start\n");
    EXPECT_EQ(lines[13], "\n");
    EXPECT_EQ(lines[14], "dev fee: 1% (mining time)\n");
}

TEST(Banner, LogoLinesAre28Or29Characters) {
    const std::vector<std::string> lines = banner_lines(inputs_with({"A"}));
    for (int i = 1; i <= 6; ++i) {
        std::string logo = lines[i].substr(0, lines[i].size() - 1);
        if (const auto side = logo.find("   ", 4); i >= 2 && i <= 4) logo = logo.substr(0, side);
        std::size_t characters = 0;
        for (unsigned char c : logo) characters += (c & 0xc0) != 0x80;
        EXPECT_TRUE(characters == 28 || characters == 29) << "line " << i << ": " << characters;
    }
}

TEST(Banner, CardsKernelAddressPoolAndDevFeeRules) {
    EXPECT_EQ(cards_text({"NVIDIA H100"}), "NVIDIA H100 ×1");
    EXPECT_EQ(cards_text({"NVIDIA H100", "NVIDIA H100"}), "NVIDIA H100 ×2");
    EXPECT_EQ(cards_text({"A", "B"}), "0: A, 1: B");
    EXPECT_EQ(cards_text({"A", "A", "B"}), "0: A, 1: A, 2: B");

    BannerInputs inputs = inputs_with({"A"});
    inputs.no_autotune = true;
    EXPECT_EQ(kernel_text(inputs), "energy (no autotune)");
    inputs.kernel = inputs.kernel_kind_name = "fast89";
    EXPECT_EQ(kernel_text(inputs), "fast89 (no autotune)");

    EXPECT_EQ(abbreviate_address("qz345678901234567890"), "qz345678901234567890");  // 20 bytes
    EXPECT_EQ(abbreviate_address("qz3456789012345678901"), "qz34567890…45678901");   // 21 bytes
    EXPECT_EQ(abbreviate_address(std::string(48, 'a')), std::string(10, 'a') + "…" + std::string(8, 'a'));
    // A cut inside a multi-byte character moves to its edge instead.
    EXPECT_EQ(abbreviate_address("qz3456789\xc3\xa9" "bcdefghijklm"), "qz3456789…fghijklm");
    EXPECT_EQ(abbreviate_address("qz34567890abcdefghij\xc3\xa9" "1234567"), "qz34567890…1234567");

    inputs.pool = "http://miner:***@10.0.0.7:9412";  // masked by the caller (without_passwords)
    EXPECT_EQ(banner_lines(inputs)[8], "  Pool        http://miner:***@10.0.0.7:9412\n");

    inputs.dev_fee = {false, 10};
    EXPECT_EQ(banner_lines(inputs)[14], "dev fee: DISABLED (VEZEZIRUZ_INTERNAL=1 + --no-dev-fee, internal rig)\n");
    inputs.dev_fee = {true, 0};
    EXPECT_EQ(banner_lines(inputs)[14], "dev fee: DISABLED (VEZEZIRUZ_INTERNAL=1 + --no-dev-fee, internal rig)\n");
}

TEST(ConsoleSafe, WritesControlsOutVisiblyAndKeepsTheRest) {
    struct Case {
        std::string_view pool_text, shown;
    };
    const Case cases[] = {
        {"1#00af", "1#00af"},
        {"caf\xc3\xa9 \xe2\x82\xac \\x1b \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \\x1b \xf0\x9f\x98\x80"},
        {std::string_view("a\0b", 3), "a\\x00b"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"line\nfeed\rtab\tbell\x07", "line\\x0afeed\\x0dtab\\x09bell\\x07"},
        {"\x1f \x7f", "\\x1f \\x7f"},
        {"\xc2\x80 \xc2\x9b \xc2\x9f \xc2\xa0", "\\u0080 \\u009b \\u009f \xc2\xa0"},  // C1; NBSP kept
        {"\xe2\x80\xaa \xe2\x80\xae \xe2\x81\xa6 \xe2\x81\xa9", "\\u202a \\u202e \\u2066 \\u2069"},
        // The neighbours of those ranges are kept.
        {"\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa", "\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},
        {"qz\xff", "qz\xef\xbf\xbd"},
        {"\xc3", "\xef\xbf\xbd"},
        {"\xed\xa0\x80\x1b", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\x1b"},  // a surrogate, then ESC
        {"\xc2\x1b", "\xef\xbf\xbd\\x1b"},  // a cut sequence does not swallow the ESC after it
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(console_safe(c.pool_text), c.shown) << testing::PrintToString(c.pool_text);
}

// Pool texts are shown up to 200 characters, counted as characters and not
// bytes, with the cut and the whole length marked; nothing of a longer
// answer is decoded past what is shown.
TEST(ConsoleSafe, CutsLongPoolTextsAndMarksTheCut) {
    const std::string e_acute = "\xc3\xa9";
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += e_acute;
    std::string two_hundred_accents;
    for (int i = 0; i < 200; ++i) two_hundred_accents += e_acute;
    struct Case {
        std::string pool_text, cut;
    };
    const Case cases[] = {
        {"1#00af", "1#00af"},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::string(200, 'x') + "…[201 bytes in all]"},
        {accents, two_hundred_accents + "…[600 bytes in all]"},
        {std::string(199, 'x') + e_acute, std::string(199, 'x') + e_acute},
        {std::string(200, 'x') + "\xff", std::string(200, 'x') + "…[201 bytes in all]"},
        {std::string(199, 'x') + "\xff", std::string(199, 'x') + "\xef\xbf\xbd"},
        {std::string(10 << 20, 'x'), std::string(200, 'x') + "…[10485760 bytes in all]"},
    };
    for (const Case& c : cases) EXPECT_EQ(pool_text_cut(c.pool_text), c.cut) << c.pool_text.substr(0, 20);
    // Cut first, then made safe: the controls within the 200 are written out.
    EXPECT_EQ(console_safe_cut(std::string(300, '\x1b')), [] {
        std::string shown;
        for (int i = 0; i < 200; ++i) shown += "\\x1b";
        return shown + "…[300 bytes in all]";
    }());
}
