// Every test binary: the fixtures are found through ZELVANE_SOURCE_DIR, which ctest sets. A
// binary started by hand without it stops before its first test and says why, instead of
// failing on files it cannot find (or on a null path).
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

class TestTreeCheck : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* root = std::getenv("ZELVANE_SOURCE_DIR");
        if (root == nullptr || *root == '\0')
            GTEST_FAIL() << "ZELVANE_SOURCE_DIR is not set: run the tests through ctest, or set "
                            "it to the source tree (the folder that holds tests/data).";
        std::error_code ec;
        if (!std::filesystem::is_directory(std::string(root) + "/tests/data", ec))
            GTEST_FAIL() << "ZELVANE_SOURCE_DIR=" << root
                         << " holds no tests/data folder: set it to the source tree.";
    }
};

[[maybe_unused]] ::testing::Environment* const g_pTestTreeCheck =
    ::testing::AddGlobalTestEnvironment(new TestTreeCheck);

} // namespace
