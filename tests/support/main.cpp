// The entry of every host test program.  Before any test runs, the hosted layer puts the
// process in shape (see hosted/process.h); each test then starts from the same machine state.
#include <gtest/gtest.h>

#include <hosted/process.h>

namespace {

class hosted_reset_listener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { vorel::hosted_test_reset(); }
};

} // namespace

int main(int argc, char **argv)
{
    vorel::hosted_process_start(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new hosted_reset_listener);
    return RUN_ALL_TESTS();
}
