// The initial credentials and user namespace, and the readers of a task's credentials.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/sched.h>

namespace vorel {

constinit user_namespace init_user_ns = {.level = 0, .parent = nullptr, .owner = GLOBAL_ROOT_UID};

// Root in every id, with every capability (the bounding set too), the inheritable and ambient
// sets empty.
constinit cred init_cred = {
    .usage = ATOMIC_INIT(4),
    .cap_inheritable = 0,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .cap_ambient = 0,
    .user_ns = &init_user_ns,
};

const cred *current_cred() { return current->cred; }

const cred *task_cred(const task_struct *task) { return task->real_cred; }

unsigned int task_euid(task_struct *task) { return task_cred(task)->euid; }

} // namespace vorel
