// The test programs' main. ctest runs a test suite a process (cmake/ZelvaneTestSuites.cmake):
// a run in which every case was skipped ends with 77, which ctest reports as skipped, as it
// would each case on its own; a run with a failure fails, and one with a case passed passes.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (result == 0 && unit.test_to_run_count() > 0 &&
        unit.skipped_test_count() == unit.test_to_run_count())
        return 77;
    return result;
}
