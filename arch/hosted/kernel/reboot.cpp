// The hosted machine's restart: there is no machine record, so after the restart handlers
// the run ends with the restart status (the test that started it learns how it ended).
#include <hosted/harness.h>
#include <vorel/reboot.h>

namespace vorel {

void machine_restart(char *cmd)
{
    do_kernel_restart(cmd);
    hosted_machine_end(hosted_status::restart);
}

} // namespace vorel
