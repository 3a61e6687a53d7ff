#include "framework/common/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_deployment.hpp"

namespace {

namespace fs = std::filesystem;
using zelto::commons::write_file_atomically;

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "zt-atomic-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        fs::permissions(path, fs::perms::owner_all);
        fs::remove_all(path);
    }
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
    EXPECT_EQ(folder.entries(), 1u);
}

TEST(AtomicFile, FailuresAreReportedAndChangeNothing) {
    TempFolder folder;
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
    EXPECT_EQ(folder.entries(), 1u);
}

}  // namespace
