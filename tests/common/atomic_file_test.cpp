/*
 * Exercises write_file_atomically and remove_leftover_temporaries in a fresh temporary folder for
 * each test. write_file_atomically returns an empty string on success and a reason text on
 * failure. The tests check that the target then holds exactly the new content and that nothing
 * else is left beside it. remove_leftover_temporaries is checked to delete only regular files
 * named by the target's temporary pattern and to return their paths.
 */
#include "framework/common/atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_deployment.hpp"

namespace {

namespace fs = std::filesystem;
using zelto::commons::remove_leftover_temporaries;
using zelto::commons::write_file_atomically;

// Owns a unique folder for one test and removes it with everything inside when the test ends.
struct TempFolder {
    fs::path path;
    TempFolder() {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable
        // string passed through data().
        std::string pattern = (fs::temp_directory_path() / "zt-atomic-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // Permissions are restored first so that remove_all can enter and delete the folder's
        // content.
        fs::permissions(path, fs::perms::owner_all);
        fs::remove_all(path);
    }
    // Counts direct children only, so a folder with content counts as one entry.
    std::size_t entries() const { return std::distance(fs::directory_iterator(path), fs::directory_iterator()); }
};

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
    TempFolder folder;
    const auto file = (folder.path / "registry.json").string();
    EXPECT_EQ(write_file_atomically(file, "first"), "");
    EXPECT_EQ(zelto::testing::read_file(file), "first");
    EXPECT_EQ(write_file_atomically(file, "second, longer"), "");
    EXPECT_EQ(zelto::testing::read_file(file), "second, longer");
    EXPECT_EQ(write_file_atomically(file, ""), "");
    EXPECT_EQ(zelto::testing::read_file(file), "");
    // One entry after three writes: no replacement left a temporary behind, and an empty content
    // is written too.
    EXPECT_EQ(folder.entries(), 1u);
}

TEST(AtomicFile, FailuresAreReportedAndChangeNothing) {
    TempFolder folder;
    // The parent folder does not exist, so the temporary cannot be created and the target is never
    // touched.
    const auto missing = (folder.path / "missing" / "registry.json").string();
    auto reason = write_file_atomically(missing, "x");
    EXPECT_NE(reason.find("Can't create a temporary file beside"), std::string::npos) << reason;
    EXPECT_FALSE(fs::exists(missing));

    // A folder where the file should be: the rename fails, the folder and its content stay.
    const auto occupied = folder.path / "fundings.json";
    fs::create_directories(occupied / "inside");
    reason = write_file_atomically(occupied.string(), "x");
    EXPECT_NE(reason.find("Can't replace"), std::string::npos) << reason;
    EXPECT_TRUE(fs::is_directory(occupied / "inside"));
    // Still one entry, the occupied folder: the temporary made for the failed rename does not
    // stay.
    EXPECT_EQ(folder.entries(), 1u);
}

TEST(AtomicFile, LeftoverTemporariesOfTheFileAreRemovedAndNothingElse) {
    TempFolder folder;
    const auto file = (folder.path / "registry.json").string();
    struct Entry {
        std::string name;
        bool removed;
    };
    // A name counts as a leftover only when it is the target's name with a leading dot, then
    // ".tmp-", then exactly six characters, as mkstemp makes. Even the literal XXXXXX matches.
    // Five or seven characters, a missing dot, another file's name and a folder are all kept.
    const std::vector<Entry> entries{
        {".registry.json.tmp-a1B2c3", true},
        {".registry.json.tmp-XXXXXX", true},
        {".registry.json.tmp-a1B2c", false},  // not what mkstemp makes
        {".registry.json.tmp-a1B2c3d", false},
        {"registry.json.tmp-a1B2c3", false},
        {".fundings.json.tmp-a1B2c3", false},  // another file's
        {"registry.json", false},
        {".registry.json.tmp-folder", false},  // a folder, made below
    };
    for (const auto& e : entries) {
        if (e.name == ".registry.json.tmp-folder") {
            fs::create_directory(folder.path / e.name);
        } else {
            std::ofstream(folder.path / e.name) << "x";
        }
    }
    auto removed = remove_leftover_temporaries(file);
    // Sorted because directory order is unspecified; in byte order the upper-case X name comes
    // before the lower-case a name.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{(folder.path / ".registry.json.tmp-XXXXXX").string(),
                                                 (folder.path / ".registry.json.tmp-a1B2c3").string()}));
    for (const auto& e : entries) EXPECT_EQ(fs::exists(folder.path / e.name), !e.removed) << e.name;
    // A second call finds nothing, because the first call removed every match.
    EXPECT_TRUE(remove_leftover_temporaries(file).empty());
    // A folder that does not exist has nothing to remove.
    EXPECT_TRUE(remove_leftover_temporaries((folder.path / "missing" / "registry.json").string()).empty());
}

}  // namespace
