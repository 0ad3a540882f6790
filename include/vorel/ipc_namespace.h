// System V IPC namespaces (ipc/namespace.cpp): each holds the identifier sets of the three
// kinds (semaphore arrays, message queues, shared-memory segments), their limits and usage
// counts, and its own "kernel" sysctl entries.  The initial namespace (id 1) is a static record
// never counted or freed; new ones are made at clone and unshare with the new-IPC flag and
// freed from a work item after their last reference and a grace period.
#pragma once

#include <vorel/atomic64.h>
#include <vorel/ipc.h>
#include <vorel/llist.h>
#include <vorel/ns_common.h>
#include <vorel/sysctl.h>

namespace vorel {

struct user_namespace;
struct ucounts;
struct nsset;

// The sets of ipc_namespace::ids.
constexpr int IPC_SEM_IDS = 0;
constexpr int IPC_MSG_IDS = 1;
constexpr int IPC_SHM_IDS = 2;

// Defaults of a new namespace.
constexpr int MSGMAX_DEFAULT = 8192;  // message size maximum
constexpr int MSGMNB_DEFAULT = 16384; // queue capacity in bytes
constexpr int MSGMNI_DEFAULT = 32000; // queues
constexpr int SEMMSL_DEFAULT = 32000;          // semaphores per array
constexpr int SEMMNS_DEFAULT = 1024000000;     // semaphores in total
constexpr int SEMOPM_DEFAULT = 500;            // operations per call
constexpr int SEMMNI_DEFAULT = 32000;          // arrays
constexpr unsigned long SHMMAX_DEFAULT = 0xfeffffff; // segment size maximum (bytes)
constexpr unsigned long SHMALL_DEFAULT = 0xfeffffff; // total shared memory (pages)
constexpr int SHMMNI_DEFAULT = 4096;                 // segments

struct ipc_namespace {
    ipc_id_set ids[3];
    int sem_ctls[4]; // per-array maximum, total maximum, operations per call, arrays
    int used_sems;
    int msg_ctlmax; // "msgmax"
    int msg_ctlmnb; // "msgmnb"
    int msg_ctlmni; // "msgmni"
    atomic64_t msg_bytes;    // bytes queued in all queues
    atomic64_t msg_hdrs;     // messages queued in all queues
    unsigned long shm_ctlmax; // "shmmax"
    unsigned long shm_ctlall; // "shmall"
    unsigned long shm_tot;    // pages in use
    int shm_ctlmni;           // "shmmni"
    int shm_rmid_forced;      // "shm_rmid_forced"
    sysctl_set ipc_set;
    ctl_table_header *ipc_sysctls;
    user_namespace *user_ns; // the owner
    ::vorel::ucounts *ucounts;
    llist_node free_node; // on the pending-free list
    namespace_common ns;
};

extern ipc_namespace init_ipc_ns;

// The ipc kind's operations ("ipc").
extern const ns_operations ipcns_operations;

// The caller's namespace with a reference when flags lack the new-IPC flag; else a new one
// owned by user_ns (error pointers: -ENOSPC past the user's namespace count, -ENOMEM).
ipc_namespace *copy_ipcs(u64 flags, user_namespace *user_ns, ipc_namespace *ns);
// References that skip the initial namespace; the last put frees from a work item.
ipc_namespace *get_ipc_ns(ipc_namespace *ns);
void put_ipc_ns(ipc_namespace *ns);

// The limits and sets of a new namespace (ipc/namespace.cpp, ipc/msg.cpp): 0 or -ENOMEM
// with nothing left allocated; and their release.
int ipc_init_ns_sets(ipc_namespace *ns);
void ipc_exit_ns_sets(ipc_namespace *ns);
int msg_init_ns(ipc_namespace *ns);
void msg_exit_ns(ipc_namespace *ns);

// The namespace's "kernel" sysctls (ipc/ipc_sysctl.cpp): false when out of memory.
bool setup_ipc_sysctls(ipc_namespace *ns);
// Boot: the tables' root and the initial namespace's table.
void ipc_sysctl_init();
void retire_ipc_sysctls(ipc_namespace *ns);

} // namespace vorel
