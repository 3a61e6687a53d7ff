#include "dashboard/file_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/state.hpp"
#include "tests/support/console_recorder.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using namespace zelto::dashboard;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A disk that the test holds: every write is logged, and a write waits while the disk is held.
class HeldDisk {
public:
    std::string store(const std::string& path, const std::string& text) {
        std::unique_lock lock(mutex_);
        log_.push_back("write " + path + " " + text);
        starts_.push_back(steady::now());
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        if (delay_ > 0ms) {
            lock.unlock();
            std::this_thread::sleep_for(delay_);  // the disk's own pace, not a test's wait
            lock.lock();
        }
        if (!failures_.empty()) {
            auto failure = failures_.front();
            failures_.erase(failures_.begin());
            return failure;
        }
        return {};
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Every store takes this long from now on.
    void delay_each(std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        delay_ = delay;
    }
    void fail_next(const std::string& why) {
        std::lock_guard lock(mutex_);
        failures_.push_back(why);
    }
    bool wait_started(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return started_ >= count; });
    }
    void note(const std::string& event) {
        std::lock_guard lock(mutex_);
        log_.push_back(event);
    }
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<steady::time_point> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::chrono::milliseconds delay_{0};
    std::size_t started_ = 0;
    std::vector<std::string> failures_;
    std::vector<std::string> log_;
    std::vector<steady::time_point> starts_;
};

// What the kept files hold in memory: changed only under a registry view, as the dashboard's state is.
std::vector<std::string> content(2);

class FileWriter : public ::testing::Test {
protected:
    void SetUp() override {
        reset_registry_state();
        content.assign(2, "");
    }
    void TearDown() override { reset_registry_state(); }

    // File `index` of the writer: "kept.json", then "other.json".
    file_writer::kept_file kept(std::chrono::milliseconds write_spacing = 0ms, std::size_t index = 0) {
        file_writer::kept_file file;
        file.name = index == 0 ? "test" : "other";
        file.path = [index] { return std::string(index == 0 ? "kept.json" : "other.json"); };
        file.copy = [index](registry_view&) { return [copy = content[index]] { return copy; }; };
        file.told = [this, index] {
            const registry_view view;
            disk.note("told " + content[index]);
        };
        file.write_spacing = write_spacing;
        return file;
    }
    std::unique_ptr<file_writer> writer_of(std::vector<file_writer::kept_file> files) {
        return std::make_unique<file_writer>(std::move(files),
                                             [this](const std::string& path, const std::string& text) {
                                                 return disk.store(path, text);
                                             });
    }
    // A change as a handler makes it: under a view, noted under the same view, with its answer.
    void change(file_writer& writer, const std::string& value, std::size_t index = 0) {
        registry_view view;
        content[index] = value;
        writer.changed(index, [this, value] { disk.note("answer " + value); });
    }

    HeldDisk disk;
};

TEST_F(FileWriter, ChangesDuringASlowWriteAreFoldedIntoTheNextAndEachAnswerFollowsItsWrite) {
    auto writer = writer_of({kept()});
    disk.hold();
    change(*writer, "1");
    ASSERT_TRUE(disk.wait_started(1));
    // The write waits for the disk without the registry lock: the handlers go on changing the state.
    for (const auto* value : {"2", "3", "4"}) {
        auto handler = std::async(std::launch::async, [&, value] { change(*writer, value); });
        ASSERT_EQ(handler.wait_for(5s), std::future_status::ready) << "a handler waited for the disk";
    }
    EXPECT_EQ(writer->written(0), 0u);
    disk.release();
    writer->wait_idle();

    // Two writes for four changes, in order; every answer after the write that holds its change, and a
    // publication after each write (a told step that is due goes before the next write; it publishes the
    // state as it is then).
    EXPECT_EQ(disk.log(), (std::vector<std::string>{"write kept.json 1", "answer 1", "told 4", "write kept.json 4",
                                                    "answer 2", "answer 3", "answer 4", "told 4"}));
    EXPECT_EQ(writer->writes(0), 2u);
    EXPECT_EQ(writer->written(0), 4u);
}

TEST_F(FileWriter, AChangeThatChangesNothingWritesAndPublishesNothingButIsAnswered) {
    auto writer = writer_of({kept()});
    change(*writer, "same");
    writer->wait_idle();
    const auto before = disk.log().size();
    change(*writer, "same");
    writer->wait_idle();
    EXPECT_EQ(disk.log().size(), before + 1);
    EXPECT_EQ(disk.log().back(), "answer same");
    EXPECT_EQ(writer->writes(0), 1u);
}

TEST_F(FileWriter, AFailedWriteIsReportedAnsweredAndTriedAgainUntilItSucceedsWithoutAnotherChange) {
    auto file = kept();
    file.first_retry = 30ms;
    file.last_retry = 60ms;
    auto writer = writer_of({file});
    disk.fail_next("No space left on device");
    disk.fail_next("Input/output error");
    zelto::testing::ConsoleRecorder console;
    change(*writer, "a");
    writer->wait_idle();
    // Told as after a write, so that a disk gone for good hangs nobody; but the disk does not hold it.
    EXPECT_EQ(writer->settled(0), 1u);
    EXPECT_EQ(writer->written(0), 0u);
    EXPECT_NE(console.text().find("Can't write the test file \"kept.json\""), std::string::npos) << console.text();
    EXPECT_NE(console.text().find("No space left on device"), std::string::npos);

    // Tried again, with a longer pause after each failure, until the disk takes it: no change comes.
    ASSERT_TRUE(zelto::testing::wait_until([&] { return writer->written(0) == 1; }, 10s));
    writer->wait_idle();
    EXPECT_EQ(disk.log(), (std::vector<std::string>{"write kept.json a", "answer a", "told a", "write kept.json a",
                                                    "told a", "write kept.json a", "told a"}));
    const auto starts = disk.starts();
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[1] - starts[0], 30ms);
    EXPECT_GE(starts[2] - starts[1], 60ms);
    EXPECT_NE(console.text().find("Input/output error"), std::string::npos);
}

TEST_F(FileWriter, NeitherFileWaitsBehindTheOtherHoweverFastItChanges) {
    // Each store takes 20 ms; the first file changes every few milliseconds without pause.
    auto writer = writer_of({kept(0ms, 0), kept(0ms, 1)});
    std::atomic<bool> storming{true};
    std::thread storm([&] {
        for (int i = 0; storming; ++i) {
            change(*writer, "k" + std::to_string(i), 0);
            std::this_thread::sleep_for(3ms);
        }
    });
    disk.delay_each(20ms);
    ASSERT_TRUE(disk.wait_started(3));
    disk.note("noted o1");
    change(*writer, "o1", 1);
    ASSERT_TRUE(zelto::testing::wait_until([&] { return writer->written(1) == 1; }, 10s));
    ASSERT_TRUE(zelto::testing::wait_until(
        [&] {
            const auto log = disk.log();
            return std::find(log.begin(), log.end(), "told o1") != log.end();
        },
        10s));
    storming = false;
    storm.join();

    // From the change on: at most the write of the first file under way then, before the other's.
    const auto log = disk.log();
    const auto noted = std::find(log.begin(), log.end(), "noted o1");
    const auto written = std::find(log.begin(), log.end(), "write other.json o1");
    ASSERT_LT(noted, written);
    const auto first_file_writes =
        std::count_if(noted, written, [](const std::string& e) { return e.rfind("write kept.json", 0) == 0; });
    EXPECT_LE(first_file_writes, 1) << ::testing::PrintToString(log);
}

TEST_F(FileWriter, AStopWritesWhatIsPendingWithinItsBoundOrNamesTheFile) {
    auto writer = writer_of({kept(10s, 0), kept(10s, 1)});
    change(*writer, "a", 0);
    change(*writer, "x", 1);
    ASSERT_TRUE(zelto::testing::wait_until([&] { return writer->written(0) == 1 && writer->written(1) == 1; }, 10s));
    // Within the spacing of ten seconds: written at once when the process stops.
    change(*writer, "b", 0);
    change(*writer, "y", 1);
    EXPECT_TRUE(writer->write_pending(steady::now() + 10s).empty());
    EXPECT_EQ(writer->written(0), 2u);
    EXPECT_EQ(writer->written(1), 2u);

    // A disk that does not take it in time: the file is named.
    disk.hold();
    change(*writer, "c", 0);
    EXPECT_EQ(writer->write_pending(steady::now() + 200ms), std::vector<std::string>{"kept.json"});
    disk.release();
    EXPECT_TRUE(writer->write_pending(steady::now() + 10s).empty());
}

TEST_F(FileWriter, WhatWaitsForAChangeAlreadyNotedIsToldAfterTheWriteThatHoldsIt) {
    auto writer = writer_of({kept()});
    disk.hold();
    change(*writer, "1");
    ASSERT_TRUE(disk.wait_started(1));
    // The change is in the write under way: told once that write is settled.
    EXPECT_TRUE(writer->when_settled(0, 1, [this] { disk.note("repeated 1"); }));
    disk.release();
    writer->wait_idle();
    EXPECT_EQ(disk.log(), (std::vector<std::string>{"write kept.json 1", "answer 1", "repeated 1", "told 1"}));
    // Settled already: the caller tells at once.
    EXPECT_FALSE(writer->when_settled(0, 1, [] { ADD_FAILURE() << "dropped, not run"; }));
}

TEST_F(FileWriter, WritesOfAFileKeepTheirSpacingAndAStormCostsAFew) {
    constexpr auto spacing = 100ms;
    auto writer = writer_of({kept(spacing)});
    const auto start = steady::now();
    for (int i = 0; i < 1000; ++i) change(*writer, std::to_string(i));
    // Not wait_idle: a caller that waits has what is left written at once.
    ASSERT_TRUE(zelto::testing::wait_until([&] { return writer->written(0) == 1000; }, 10s));
    const auto took = steady::now() - start;
    writer->wait_idle();
    const auto starts = disk.starts();
    ASSERT_FALSE(starts.empty());
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], spacing);
    // At most one write per spacing while the storm lasted, and one after it.
    EXPECT_LE(starts.size(), static_cast<std::size_t>(took / spacing) + 2);
    EXPECT_EQ(disk.log()[disk.log().size() - 2], "answer 999");
    EXPECT_EQ(disk.log().back(), "told 999");
}

}  // namespace
