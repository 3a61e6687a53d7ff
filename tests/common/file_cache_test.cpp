#include "framework/common/file_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "framework/common/clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelto::commons::file_cache;

// A temporary folder of files, removed with the fixture.
class FileCacheTest : public ::testing::Test {
protected:
    FileCacheTest() {
        folder_ = fs::temp_directory_path() / ("zelto-file-cache-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(folder_);
    }

public:
    ~FileCacheTest() override {
        zelto::clock::set_source(nullptr);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // Writes the file in place (same inode when it exists).
    std::string write(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << content;
        return path(name);
    }

    // Writes a new file and renames it over the old one (a new inode), as deployments do.
    std::string replace(const std::string& name, const std::string& content) const {
        write(name + ".new", content);
        fs::rename(path(name + ".new"), path(name));
        return path(name);
    }

protected:
    // Makes every file written so far look long settled: "now" is an hour ahead.
    static void an_hour_later() {
        const auto later = std::chrono::system_clock::now() + 1h;
        zelto::clock::set_source([later] { return later; });
    }

    fs::path folder_;
};

TEST_F(FileCacheTest, ServesTheBytesOfRegularFilesOnly) {
    fs::create_directories(folder_ / "folder");
    const std::string binary("a\0b\r\n\xff", 6);
    write("binary.bin", binary);
    write("empty.txt", "");
    ::mkfifo(path("fifo").c_str(), 0600);
    fs::create_symlink(path("binary.bin"), path("link"));
    struct Case {
        std::string name;
        bool served;
        std::string content;
    };
    const std::vector<Case> cases{
        {"binary.bin", true, binary},     {"empty.txt", true, ""}, {"link", true, binary},
        {"missing.txt", false, ""},       {"folder", false, ""},   {"fifo", false, ""},
        {"binary.bin/inside", false, ""},
    };
    file_cache cache;
    an_hour_later();
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            const auto content = cache.get(path(c.name));
            ASSERT_EQ(content != nullptr, c.served) << c.name << " round " << round;
            if (content) {
                EXPECT_EQ(*content, c.content) << c.name << " round " << round;
            }
        }
    }
}

TEST_F(FileCacheTest, ASettledFileIsReadOnceAndShared) {
    const auto file = write("index.html", "<h1>one</h1>");
    file_cache cache;
    an_hour_later();
    const auto first = cache.get(file);
    const auto second = cache.get(file);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(cache.kept_files(), 1u);
    EXPECT_EQ(cache.kept_bytes(), first->size());
}

TEST_F(FileCacheTest, AFileChangedOnDiskIsReadAnew) {
    // Each change, made after the file was kept, must show on the next look-up.
    struct Case {
        std::string name;
        std::function<void(const FileCacheTest&, const std::string&)> change;
        std::string expected;  // "" when the file must no longer be served
    };
    const std::vector<Case> cases{
        {"rewritten in place, other size", [](auto& t, auto& n) { t.write(n, "second version"); }, "second version"},
        {"replaced by rename, same size", [](auto& t, auto& n) { t.replace(n, "changed"); }, "changed"},
        {"removed", [](auto& t, auto& n) { fs::remove(t.path(n)); }, ""},
        {"made a folder",
         [](auto& t, auto& n) {
             fs::remove(t.path(n));
             fs::create_directory(t.path(n));
         },
         ""},
    };
    for (const auto& c : cases) {
        const std::string name = "file-" + std::to_string(&c - cases.data());
        const auto file = write(name, "initial");
        file_cache cache;
        zelto::clock::set_source(nullptr);
        an_hour_later();
        ASSERT_TRUE(cache.get(file)) << c.name;
        ASSERT_EQ(cache.kept_files(), 1u) << c.name;
        c.change(*this, name);
        const auto content = cache.get(file);
        EXPECT_EQ(content ? *content : "", c.expected) << c.name;
        if (c.expected.empty()) {
            EXPECT_FALSE(content) << c.name;
            EXPECT_EQ(cache.kept_files(), 0u) << c.name;
            EXPECT_EQ(cache.kept_bytes(), 0u) << c.name;
        }
    }
}

TEST_F(FileCacheTest, AFileChangedJustNowIsNotKept) {
    // File times advance by clock ticks: a rewrite of the same size within one tick keeps every
    // time, so only a file left alone for a while may be kept.
    const auto file = write("app.js", "let a=1;");
    file_cache cache;
    const auto first = cache.get(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "let a=1;");
    EXPECT_EQ(cache.kept_files(), 0u);
    write("app.js", "let b=2;");
    const auto second = cache.get(file);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "let b=2;");
    // Once settled, it is kept.
    an_hour_later();
    EXPECT_EQ(cache.get(file).get(), cache.get(file).get());
    EXPECT_EQ(cache.kept_files(), 1u);
}

TEST_F(FileCacheTest, KeepsWithinItsBoundsLeastRecentlyUsedFirst) {
    const auto a = write("a", std::string(400, 'a'));
    const auto b = write("b", std::string(400, 'b'));
    const auto c = write("c", std::string(400, 'c'));
    const auto big = write("big", std::string(600, 'x'));
    file_cache cache(1000, 500);
    an_hour_later();
    ASSERT_TRUE(cache.get(a));
    ASSERT_TRUE(cache.get(b));
    const auto kept_a = cache.get(a);  // a is now used more recently than b
    ASSERT_TRUE(cache.get(c));         // b goes to make room
    EXPECT_EQ(cache.kept_files(), 2u);
    EXPECT_EQ(cache.kept_bytes(), 800u);
    EXPECT_EQ(cache.get(a).get(), kept_a.get());
    // Larger than a file may be: served every time, never kept.
    const auto first_big = cache.get(big);
    ASSERT_TRUE(first_big);
    EXPECT_EQ(first_big->size(), 600u);
    EXPECT_NE(cache.get(big).get(), first_big.get());
    EXPECT_EQ(cache.kept_bytes(), 800u);
    // A file that was evicted is read again when asked for.
    const auto again_b = cache.get(b);
    ASSERT_TRUE(again_b);
    EXPECT_EQ(*again_b, std::string(400, 'b'));
    EXPECT_LE(cache.kept_bytes(), 1000u);
}

TEST_F(FileCacheTest, ManyThreadsLookUpWhileTheFileIsReplaced) {
    const auto file = write("shared.css", "version-0");
    file_cache cache;
    an_hour_later();
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto content = cache.get(file);
                // Every look-up sees one whole version, never a mix or nothing.
                if (!content || content->rfind("version-", 0) != 0) wrong.fetch_add(1);
            }
        });
    }
    for (int v = 1; v <= 200; ++v) replace("shared.css", "version-" + std::to_string(v));
    done.store(true);
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    const auto last = cache.get(file);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, "version-200");
}

}  // namespace
