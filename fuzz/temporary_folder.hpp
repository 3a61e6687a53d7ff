#pragma once

// The one temporary folder of a fuzzer's process, for the files and folders that the code under test
// writes: made once at start, removed with what it holds when the process exits (a fuzzer's run ends
// with exit(), so each run cleans up after itself; a crash leaves the folder for its inspection).
//
// It is made in memory (/dev/shm) where the machine has that, so that the files the code under test
// writes and syncs to disk cost an input no disk I/O; otherwise under /tmp.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace zelto::fuzzing {

// Makes a fresh folder "<memory or /tmp>/<stem>-XXXXXX" and returns its path, ending with "/". Call it
// once, from LLVMFuzzerInitialize; a later call gives the same folder. Aborts when no folder can be made.
inline const std::string& temporary_folder(const std::string& stem) {
    // Never destroyed, so that the exit handler still finds it whatever ran before it.
    static const std::string& folder = [&stem]() -> const std::string& {
        for (const char* base : {"/dev/shm/", "/tmp/"}) {
            auto* made = new std::string(base + stem + "-XXXXXX");
            if (::mkdtemp(made->data()) != nullptr) {
                *made += "/";
                return *made;
            }
            delete made;
        }
        std::abort();
    }();
    static const bool removed_at_exit = std::atexit([] {
                                            std::error_code ignored;
                                            std::filesystem::remove_all(folder, ignored);
                                        }) == 0;
    (void)removed_at_exit;
    return folder;
}

}  // namespace zelto::fuzzing
