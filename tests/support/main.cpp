// The entry of every host test program.  Before any test runs, the hosted layer puts the
// process in shape (see hosted/process.h) and the kernel log gets the standard-error console
// the tests read it through; each test then starts from the same machine state.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <hosted/process.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_memory.h>

namespace {

// Each test starts from the same machine state; a kernel report it did not expect ("BUG:",
// "corrupted") fails it.  End events reach this listener before the result printer.
class hosted_reset_listener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override
    {
        vorel::hosted_test_reset();
        test_user::reset();
        test_log::start_test();
    }
    void OnTestEnd(const testing::TestInfo &) override
    {
        for (const std::string &line : test_log::unexpected_reports())
            ADD_FAILURE() << "unexpected kernel report: " << line;
    }
};

// A program holds the tests of several directories; CTest lists each directory's cases apart
// with the filter "dir=<directory>/" (as the sources name themselves, relative to the source
// tree), which stands for the cases defined in files below that directory.
void expand_directory_filter()
{
    const std::string filter = testing::GTEST_FLAG(filter);
    const std::string_view key = "dir=";
    if (filter.compare(0, key.size(), key) != 0)
        return;
    const std::string dir = filter.substr(key.size());
    std::string names;
    const testing::UnitTest *unit = testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); i++) {
        const testing::TestSuite *suite = unit->GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); j++) {
            const testing::TestInfo *test = suite->GetTestInfo(j);
            if (std::string_view(test->file()).substr(0, dir.size()) != dir)
                continue;
            if (!names.empty())
                names += ':';
            names += std::string(suite->name()) + "." + test->name();
        }
    }
    testing::GTEST_FLAG(filter) = names.empty() ? "-*" : names;
}

} // namespace

int main(int argc, char **argv)
{
    vorel::hosted_process_start(argc, argv);
    test_log::start();
    testing::InitGoogleTest(&argc, argv);
    expand_directory_filter();
    testing::UnitTest::GetInstance()->listeners().Append(new hosted_reset_listener);
    return RUN_ALL_TESTS();
}
