// The entry of every host test program.  Before any test runs, the hosted layer puts the
// process in shape (see hosted/process.h) and the kernel log gets the standard-error console
// the tests read it through; each test then starts from the same machine state.
#include <gtest/gtest.h>

#include <hosted/process.h>
#include <tests/shared/printk_capture.h>

namespace {

// Each test starts from the same machine state; a kernel report it did not expect ("BUG:",
// "corrupted") fails it.  End events reach this listener before the result printer.
class hosted_reset_listener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override
    {
        vorel::hosted_test_reset();
        test_log::start_test();
    }
    void OnTestEnd(const testing::TestInfo &) override
    {
        for (const std::string &line : test_log::unexpected_reports())
            ADD_FAILURE() << "unexpected kernel report: " << line;
    }
};

} // namespace

int main(int argc, char **argv)
{
    vorel::hosted_process_start(argc, argv);
    test_log::start();
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new hosted_reset_listener);
    return RUN_ALL_TESTS();
}
