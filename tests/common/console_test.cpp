/*
 * Pins the exact bytes the console module writes: style sequences, word-wrapped println output,
 * log lines, and error, warning and exception blocks. It also checks the limits the console keeps
 * on arbitrary field text. ConsoleRecorder captures the output: raw() gives the bytes with escape
 * sequences, and text() gives what is shown. masked() replaces the changing time stamps so that
 * expected strings can be compared exactly. foreign_in accepts output only if every control
 * sequence is one the console emits itself and every line opens the way the console opens lines.
 */
#include "framework/common/console.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "framework/common/utf8.hpp"
#include "tests/support/console_recorder.hpp"

namespace {

using namespace zelto;

using zelto::testing::ConsoleRecorder;

// The console's output with each time stamp replaced by "<TS>".
std::string masked(const std::string& output) {
    // The same time stamp shape that ConsoleTimestamp pins: a two-digit date, then a time with
    // three-digit milliseconds.
    static const std::regex ts(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d)");
    return std::regex_replace(output, ts, "<TS>");
}

// The reset sequence the console writes after each styled run.
const std::string R0 = "\033[0m";
// The bright white foreground used for message text in these tests.
const std::string W = "\033[97m";

std::string written(const std::function<void()>& action) {
    // The recorder is created before the action and read while it is still alive, so it holds
    // exactly what the action wrote.
    ConsoleRecorder out;
    action();
    return out.raw();
}

TEST(ConsoleStyle, JoinsCodesOrResets) {
    // Several codes are joined with ';' in one sequence, and an empty list writes only the reset.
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
    // A line holds 96 bytes after its leading space: "a " plus 94 b fits, and 95 b moves the word
    // to the next line. The style spans wrapped lines, with a reset only where a source line ends.
    // A break keeps the trailing space before the newline. A word wider than the line is not
    // split; it follows an empty first line. CR, LF and CR LF each end a line, and a trailing CR
    // adds no empty line.
    const std::vector<PrintCase> cases{
        {"empty", "", 0, " " + W + R0 + "\n"},
        {"carriage return starts a new line", "one\rtwo", 2, "  " + W + "one" + R0 + "\n  " + W + "two" + R0 + "\n"},
        {"trailing carriage return adds no line", "one\r", 1, " " + W + "one" + R0 + "\n"},
        {"two carriage returns give an empty line", "a\r\rb", 1,
         " " + W + "a" + R0 + "\n " + W + R0 + "\n " + W + "b" + R0 + "\n"},
        {"96 bytes stay on one line", "a " + std::string(94, 'b'), 1,
         " " + W + "a " + std::string(94, 'b') + R0 + "\n"},
        {"97 bytes move the last word", "a " + std::string(95, 'b'), 1,
         " " + W + "a \n " + std::string(95, 'b') + R0 + "\n"},
        {"word longer than the width gets its own line", word120, 1, " " + W + "\n " + word120 + R0 + "\n"},
        {"the trailing space stays before the break", word95 + " c", 1, " " + W + word95 + " \n c" + R0 + "\n"},
        // Only the console opens a line: a text printed without indent is indented by one space all the same.
        {"no indent still opens each line with a space", "a " + std::string(95, 'b') + "\rc", 0,
         " " + W + "a \n " + std::string(95, 'b') + R0 + "\n " + W + "c" + R0 + "\n"},
        {"line feed breaks the line like a carriage return", "a\nb", 1,
         " " + W + "a" + R0 + "\n " + W + "b" + R0 + "\n"},
        {"carriage return and line feed are one break", "a\r\nb", 1, " " + W + "a" + R0 + "\n " + W + "b" + R0 + "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written([&] { console::println(c.text, {console::FG_BRIGHT_WHITE}, c.indent); }), c.expected)
            << c.name;
    }
}

TEST(ConsolePrint, ContinueLineSkipsIndentAndCutsWithoutWholeText) {
    // With the last argument true, no indent is written and the text sits between two resets.
    // bounded_print writes an indent of 2 and only the first 4 bytes, with no size note.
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
    // A block opens with an empty line and a badge on a red or yellow background, followed by the
    // time stamp and a colon. Message lines are indented by two. The styled part's escape byte
    // shows as '?' while its own blue sequence survives. ORIGINAL MESSAGE appears only for a
    // non-empty input text, and "in <where>" only for a non-empty where. An empty trace still
    // prints the STACKTRACE heading, and a standard exception prints no trace section at all.
    const std::vector<Case> cases{
        {"log", [] { console::log("hello world"); }, R0 + "<TS>" + R0 + " " + W + "hello world" + R0 + "\n"},
        {"empty log", [] { console::log(""); }, R0 + "<TS>" + R0 + " " + W + R0 + "\n"},
        {"error block", [] { console::error("bad\rinput", "ERROR"); },
         "\n \033[41;97m ERROR " + R0 + " <TS>:\n  " + R0 + "bad" + R0 + "\n  " + R0 + "input" + R0 + "\n\n"},
        {"error block with a styled part",
         [] {
             console::error(std::vector<console::styled_part>{{"Run ", {}},
                                                              {"it\x1b[2J", {console::FG_BRIGHT_BLUE}},
                                                              {" now", {}}},
                            "E");
         },
         "\n \033[41;97m E " + R0 + " <TS>:\n  " + R0 + "Run \033[94mit?[2J" + R0 + " now" + R0 + "\n\n"},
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

// ---- The gate: whatever a field holds, the console writes only its own control sequences ----

// What is wrong with console output, or an empty text: a control character or escape sequence that is
// not one of the console's own (its styles and line ends), invalid UTF-8, or a line that does not start
// with a space but is no line the console opens itself (a log line's time stamp, an empty line).
std::string foreign_in(const std::string& raw) {
    // Only the four sequences these writers emit: reset, bright white, and the red and yellow
    // badges. Anything still escaped after they are removed counts as foreign.
    static const std::regex own_style("\x1b\\[(0|97|41;97|43;97)m");
    // A line may open with a log time stamp, be empty, or start with a space.
    static const std::regex own_line_start(R"(^(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d |$| ))");
    // Validity is checked first because the byte scan below reads C1 controls as two-byte UTF-8.
    if (!commons::is_valid_utf8(raw)) return "invalid UTF-8";
    const std::string plain = std::regex_replace(raw, own_style, "");
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const auto c = static_cast<unsigned char>(plain[i]);
        const auto next = i + 1 < plain.size() ? static_cast<unsigned char>(plain[i + 1]) : 0;
        // C0 controls other than line feed, and DEL.
        if ((c < 0x20 && c != '\n') || c == 0x7F)
            return "control byte " + std::to_string(c) + " at " + std::to_string(i);
        // In UTF-8 the C1 controls U+0080 to U+009F are 0xC2 followed by 0x80..0x9F.
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return "C1 character at " + std::to_string(i);
    }
    std::istringstream lines(plain);
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_search(line, own_line_start)) return "a line the console did not open: " + line.substr(0, 80);
        // 01.01.99 is the date of the forged log lines in the contents table, so a line opening
        // with it must come from field text.
        if (line.rfind("01.01.99", 0) == 0) return "a forged time stamp opens a line";
    }
    return {};
}

TEST(ConsoleGate, EveryFieldIsWrittenBoundedAndPrintable) {
    const std::string mib(1u << 20, 'A');
    struct Content {
        const char* name;
        std::string text;
        std::string shown;  // a part of what the console must show of it, colours left out
    };
    // shown is what the text view must contain. A control byte becomes '?', and invalid UTF-8 is
    // replaced. Text from a field never opens a line with a time stamp. A field over 4096 bytes is
    // cut and followed by "... (N bytes)" with its full size; for example, "x" plus 524288
    // two-byte characters is 1 + 1048576 = 1048577 bytes.
    const std::vector<Content> contents{
        {"escape sequences", "clear\x1b[2Jtitle\x1b]0;owned\x07red\x1b[31m", "clear?[2Jtitle?]0;owned?red?[31m"},
        {"C1 control sequence introducer",
         "a\xC2\x9B"
         "31mb",
         "a?31mb"},
        {"a lone C1 byte and other invalid UTF-8",
         "a\x9B"
         "2J\xFF\xFE"
         "b",
         "a\xEF\xBF\xBD"
         "2J"},
        {"DEL, tab and NUL",
         std::string("a\x7F"
                     "b\tc\0d",
                     7),
         "a?b?c"},
        {"line feed and a forged log line", "ok\n01.01.99 00:00:00.000 forged", "01.01.99 00:00:00.000 forged"},
        {"carriage return, line feed and a forged log line", "ok\r\n01.01.99 12:00:00.000 forged", "forged"},
        {"a forged log line after a wrap", std::string(90, 'x') + " 01.01.99 00:00:00.000 forged", "forged"},
        {"1 MiB of one word", mib, std::string(4096, 'A') + "... (1048576 bytes)"},
        {"1 MiB of two-byte characters",
         [] {
             std::string t;
             for (int i = 0; i < (1 << 19); ++i) t += "\xC3\xA9";
             return "x" + t;
         }(),
         "... (1048577 bytes)"},
        {"1 MiB of line breaks", std::string(1u << 20, '\r'), "?... (1048576 bytes)"},
    };
    struct Writer {
        const char* name;
        std::function<void(const std::string&)> write;
        const char* style;  // the console's own style that must stay intact
    };
    // style is part of the console's own output that must survive whatever the field holds, such
    // as the badge around a field written as the badge text.
    const std::vector<Writer> writers{
        {"log message", [](const std::string& t) { console::log(t); }, "\x1b[97m"},
        {"warning message", [](const std::string& t) { console::warning(t, "WARNING"); }, "\x1b[43;97m WARNING "},
        {"warning badge", [](const std::string& t) { console::warning("m", t); }, "\x1b[43;97m "},
        {"error message and trace entry", [](const std::string& t) { console::error(zelto::error(t, t), "E"); },
         "\x1b[41;97m E "},
        {"exception message, input text, trace entry and where",
         [](const std::string& t) { console::exception(zelto::exception(t, t, t), t); },
         "\x1b[41;97m UNHANDLED EXCEPTION "},
        {"standard exception", [](const std::string& t) { console::exception(std::runtime_error(t), "x"); },
         "\x1b[41;97m UNHANDLED EXCEPTION "},
    };
    for (const auto& writer : writers) {
        for (const auto& content : contents) {
            ConsoleRecorder out;
            writer.write(content.text);
            const auto raw = out.raw();
            const std::string name = std::string(writer.name) + ", " + content.name;
            EXPECT_EQ(foreign_in(raw), "") << name;
            EXPECT_NE(raw.find(writer.style), std::string::npos) << name;
            // Four fields at most, each cut at 4 KiB and at most 64 line breaks, each line with a few style
            // sequences: bounded whatever the field held.
            EXPECT_LT(raw.size(), 48u << 10) << name;
            EXPECT_LT(std::count(raw.begin(), raw.end(), '\n'), 4 * 66 + 16) << name;
            // Checked in the text view, so colours between the parts do not break the search.
            EXPECT_NE(out.text().find(content.shown), std::string::npos) << name;
        }
    }
}

TEST(ConsoleGate, AFieldAtTheBoundIsWrittenWhole) {
    // 4096 bytes is the bound itself: exactly 4096 bytes are written whole, and one byte more is
    // cut back to 4096 with the total of 4097 reported.
    const std::string bound(4096, 'b');
    ConsoleRecorder out;
    console::log(bound);
    console::log(bound + "c");
    const auto text = out.text();
    EXPECT_NE(text.find(bound + "\n"), std::string::npos);
    EXPECT_NE(text.find(bound + "... (4097 bytes)"), std::string::npos);
    EXPECT_EQ(text.find(bound + "c"), std::string::npos);
}

TEST(ConsoleGate, LineBreaksBeyondTheLimitShowAsQuestionMarks) {
    std::string text;
    // Lines l0 to l69: only 64 breaks are kept, so l0 to l64 are separate lines and every later
    // break shows as '?'.
    for (int i = 0; i < 70; ++i) text += "l" + std::to_string(i) + "\n";
    ConsoleRecorder out;
    console::warning(text, "W");
    const auto shown = out.text();
    EXPECT_NE(shown.find("\n  l63\n  l64?l65?"), std::string::npos) << shown;
    EXPECT_EQ(foreign_in(out.raw()), "");
}

TEST(ConsoleExceptions, ConstructorsFillTraceAndInput) {
    // With an empty location the trace is empty, but zelto::error keeps one empty entry; that is
    // why the logic-error block writes an empty trace line.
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

// Each of 8 threads logs 200 lines made of its number and 40 copies of its own letter. Every line
// must match the whole log format, and its letter must belong to its thread number, so a line
// spliced from two writers fails.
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
    // Exactly 1600 lines, so no line was lost or merged into another.
    EXPECT_EQ(count, threads * lines);
}

}  // namespace
