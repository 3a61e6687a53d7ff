#include "dashboard/file_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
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
    std::size_t started_ = 0;
    std::vector<std::string> failures_;
    std::vector<std::string> log_;
    std::vector<steady::time_point> starts_;
};

// What the kept file holds in memory: changed only under a registry view, as the dashboard's state is.
std::string content;

class FileWriter : public ::testing::Test {
protected:
    void SetUp() override {
        reset_registry_state();
        content.clear();
    }
    void TearDown() override { reset_registry_state(); }

    file_writer::kept_file kept(std::chrono::milliseconds write_spacing = 0ms) {
        file_writer::kept_file file;
        file.name = "test";
        file.path = [] { return std::string("kept.json"); };
        file.copy = [](registry_view&) { return [copy = content] { return copy; }; };
        file.told = [this] {
            const registry_view view;
            disk.note("told " + content);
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
    void change(file_writer& writer, const std::string& value) {
        registry_view view;
        content = value;
        writer.changed(0, [this, value] { disk.note("answer " + value); });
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

    // Two writes for four changes, in order; every answer after the write that holds its change, and
    // the publication after the writes (a write that is due goes first).
    EXPECT_EQ(disk.log(), (std::vector<std::string>{"write kept.json 1", "answer 1", "write kept.json 4", "answer 2",
                                                    "answer 3", "answer 4", "told 4"}));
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

TEST_F(FileWriter, AFailedWriteIsReportedAnsweredAndTriedAgainWithTheSameText) {
    auto writer = writer_of({kept()});
    disk.fail_next("No space left on device");
    zelto::testing::ConsoleRecorder console;
    change(*writer, "a");
    writer->wait_idle();
    EXPECT_NE(console.text().find("Can't write the test file \"kept.json\""), std::string::npos) << console.text();
    EXPECT_NE(console.text().find("No space left on device"), std::string::npos);
    change(*writer, "a");  // the disk holds nothing of it yet: written again
    writer->wait_idle();
    EXPECT_EQ(disk.log(), (std::vector<std::string>{"write kept.json a", "answer a", "told a", "write kept.json a",
                                                    "answer a", "told a"}));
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
