#include "framework/common/console.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/console_recorder.hpp"

namespace {

using namespace zelto;

using zelto::testing::ConsoleRecorder;

// The console's output with each time stamp replaced by "<TS>".
std::string masked(const std::string& output) {
    static const std::regex ts(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d)");
    return std::regex_replace(output, ts, "<TS>");
}

const std::string R0 = "\033[0m";
const std::string W = "\033[97m";

std::string written(const std::function<void()>& action) {
    ConsoleRecorder out;
    action();
    return out.raw();
}

TEST(ConsoleStyle, JoinsCodesOrResets) {
    EXPECT_EQ(written([] { console::style({console::BG_RED, console::FG_BRIGHT_WHITE}); }), "\033[41;97m");
    EXPECT_EQ(written([] { console::style({}); }), R0);
    EXPECT_EQ(console::FG_BRIGHT_WHITE, "97");
    EXPECT_EQ(console::BG_YELLOW, "43");
    EXPECT_EQ(console::BG_BRIGHT_CYAN, "106");
    EXPECT_EQ(console::FG_BRIGHT_BLUE, "94");
}

struct PrintCase {
    const char* name;
    std::string text;
    std::uint8_t indent;
    std::string expected;  // output of println(text, {FG_BRIGHT_WHITE}, indent)
};

TEST(ConsolePrintln, WrapsAndBreaksExactly) {
    const std::string word95(95, 'a');
    const std::string word120(120, 'x');
    const std::vector<PrintCase> cases{
        {"empty", "", 0, W + R0 + "\n"},
        {"carriage return starts a new line", "one\rtwo", 2, "  " + W + "one" + R0 + "\n  " + W + "two" + R0 + "\n"},
        {"trailing carriage return adds no line", "one\r", 0, W + "one" + R0 + "\n"},
        {"two carriage returns give an empty line", "a\r\rb", 0,
         W + "a" + R0 + "\n" + W + R0 + "\n" + W + "b" + R0 + "\n"},
        {"96 bytes stay on one line", "a " + std::string(94, 'b'), 0, W + "a " + std::string(94, 'b') + R0 + "\n"},
        {"97 bytes move the last word", "a " + std::string(95, 'b'), 0, W + "a \n" + std::string(95, 'b') + R0 + "\n"},
        {"word longer than the width gets its own line", word120, 1, " " + W + "\n " + word120 + R0 + "\n"},
        {"the trailing space stays before the break", word95 + " c", 0, W + word95 + " \nc" + R0 + "\n"},
        {"line feed has no special meaning", "a\nb", 0, W + "a\nb" + R0 + "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written([&] { console::println(c.text, {console::FG_BRIGHT_WHITE}, c.indent); }), c.expected)
            << c.name;
    }
}

TEST(ConsolePrint, ContinueLineSkipsIndentAndCutsWithoutWholeText) {
    EXPECT_EQ(written([] { console::print("ab", {}, 3, true); }), R0 + "ab" + R0);
    EXPECT_EQ(written([] { console::bounded_print("abcdef", 2, 4, {}, false, false); }), "  " + R0 + "abcd" + R0);
}

TEST(ConsoleTimestamp, HasDateTimeAndThreeDigitMilliseconds) {
    EXPECT_TRUE(std::regex_match(console::timestamp(), std::regex(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d)")));
}

TEST(ConsoleWriters, BlocksMatchExactBytes) {
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"log", [] { console::log("hello world"); }, R0 + "<TS>" + R0 + " " + W + "hello world" + R0 + "\n"},
        {"empty log", [] { console::log(""); }, R0 + "<TS>" + R0 + " " + W + R0 + "\n"},
        {"error block", [] { console::error("bad\rinput", "ERROR"); },
         "\n \033[41;97m ERROR " + R0 + " <TS>:\n  " + R0 + "bad" + R0 + "\n  " + R0 + "input" + R0 + "\n\n"},
        {"warning block", [] { console::warning("careful", "WARNING"); },
         "\n \033[43;97m WARNING " + R0 + " <TS>:\n  " + R0 + "careful" + R0 + "\n\n"},
        {"logic error with empty location", [] { console::error(zelto::error("broken", ""), "E"); },
         "\n \033[41;97m E " + R0 + " <TS>:\n  " + W + "broken" + R0 + "\n\n " + R0 + "STACKTRACE:" + R0 + "\n  " + R0 +
             R0 + "\n\n"},
        {"exception with input and trace",
         [] { console::exception(zelto::exception("Invalid message prefix\rxyz", "xyz", "zelto::f()"), "loop"); },
         "\n \033[41;97m UNHANDLED EXCEPTION " + R0 + " in loop on <TS>:\n  " + W + "Invalid message prefix" + R0 +
             "\n  " + W + "xyz" + R0 + "\n\n " + R0 + "ORIGINAL MESSAGE:" + R0 + "\n  " + R0 + "xyz" + R0 + "\n\n " +
             R0 + "STACKTRACE:" + R0 + "\n  " + R0 + "zelto::f()" + R0 + "\n\n"},
        {"exception without location or where", [] { console::exception(zelto::exception("failed", ""), ""); },
         "\n \033[41;97m UNHANDLED EXCEPTION " + R0 + " on <TS>:\n  " + W + "failed" + R0 + "\n\n " + R0 +
             "STACKTRACE:" + R0 + "\n\n"},
        {"standard exception", [] { console::exception(std::runtime_error("plain"), "x"); },
         "\n \033[41;97m UNHANDLED EXCEPTION " + R0 + " in x on <TS>:\n  " + W + "plain" + R0 + "\n\n"},
    };
    for (const auto& c : cases) {
        ConsoleRecorder out;
        c.action();
        EXPECT_EQ(masked(out.raw()), c.expected) << c.name;
    }
}

TEST(ConsoleExceptions, ConstructorsFillTraceAndInput) {
    const zelto::exception plain("m", "");
    EXPECT_TRUE(plain.trace.empty());
    EXPECT_TRUE(plain.input_text.empty());
    const zelto::exception with_input("m", "in", "loc");
    EXPECT_EQ(with_input.trace, std::vector<std::string>{"loc"});
    EXPECT_EQ(with_input.input_text, "in");
    const zelto::exception copy(with_input);
    EXPECT_STREQ(copy.what(), "m");
    EXPECT_EQ(copy.input_text, "in");
    const zelto::error logic("m", "");
    EXPECT_EQ(logic.trace, std::vector<std::string>{""});
}

TEST(ConsoleWriters, LinesFromManyThreadsNeverInterleave) {
    ConsoleRecorder out;
    constexpr int threads = 8, lines = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            const std::string message = "thread-" + std::to_string(t) + " " + std::string(40, char('a' + t));
            for (int i = 0; i < lines; ++i) console::log(message);
        });
    }
    for (auto& w : workers) w.join();

    std::istringstream in(masked(out.raw()));
    std::string line;
    int count = 0;
    const std::regex whole(R"(\x1b\[0m<TS>\x1b\[0m \x1b\[97mthread-(\d) ([a-h])\2{39}\x1b\[0m)");
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        EXPECT_EQ(m[2].str()[0], char('a' + std::stoi(m[1].str())));
        ++count;
    }
    EXPECT_EQ(count, threads * lines);
}

}  // namespace
