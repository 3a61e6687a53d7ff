#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/pipeline_link.hpp"
#include "framework/ipn/raw_event.hpp"

// Header only, so that the fuzzers use it too without the test-support library.
namespace zelto::testing {

// The adapter as the pipelines see it, without a network: its state is set by the test, and every
// message handed to it is recorded as its "@" text instead of being sent. Safe for any thread.
class FakePipelineLink : public zelto::adapters::PipelineLink {
public:
    std::atomic<bool> connected{true};
    std::atomic<bool> operative{true};
    std::atomic<bool> emergency{false};
    // While set, notify throws std::runtime_error("link refused the message") and records nothing.
    std::atomic<bool> refuse{false};
    // How often the pipelines asked for the worker to be woken.
    std::atomic<int> wakes{0};

    bool is_connected() const override { return connected; }
    bool is_operative() const override { return operative; }
    bool is_emergency_mode() const override { return emergency; }
    std::string letter_text() const override {
        std::lock_guard lock(mutex);
        return letter;
    }
    // Every fake is an adapter of its own, so that the warnings of one test are never throttled by
    // those of another.
    std::string peer() const override { return "fake adapter " + std::to_string(id); }
    void notify(const std::shared_ptr<zelto::ipn::RawEvent>& message) override {
        if (refuse) throw std::runtime_error("link refused the message");
        std::lock_guard lock(mutex);
        sent_texts.push_back(message->dump());
    }
    void wake_worker() override { ++wakes; }

    void set_letter(const std::string& text) {
        std::lock_guard lock(mutex);
        letter = text;
    }
    // The "@" texts handed over so far.
    std::vector<std::string> sent() const {
        std::lock_guard lock(mutex);
        return sent_texts;
    }
    void clear() {
        std::lock_guard lock(mutex);
        sent_texts.clear();
    }

private:
    static inline std::atomic<unsigned> made{0};
    const unsigned id = ++made;
    mutable std::mutex mutex;
    std::string letter = "B";
    std::vector<std::string> sent_texts;
};

}  // namespace zelto::testing
