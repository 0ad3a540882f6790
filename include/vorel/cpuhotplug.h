// CPU hotplug states: numbered steps a CPU passes on its way up (startup callbacks) and down
// (teardown callbacks).  This system never takes CPU 0 down: it is brought to "online" at boot,
// so registering a state stores its callbacks and, when asked, runs the startup callback for
// CPU 0 at once; removing it runs the teardown.  A multi-instance state also keeps a list of
// instances (one per device or object), each of which gets the callbacks.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

enum cpuhp_state : int {
    CPUHP_INVALID = -1,
    CPUHP_OFFLINE = 0,
    CPUHP_SLUB_DEAD = 10,
    CPUHP_PAGE_ALLOC = 11,
    CPUHP_MM_WRITEBACK_DEAD = 12,
    CPUHP_BLK_MQ_DEAD = 19,
    CPUHP_BIO_DEAD = 20,
    CPUHP_BLOCK_SOFTIRQ_DEAD = 22,
    CPUHP_FS_BUFF_DEAD = 25,
    CPUHP_RADIX_DEAD = 29,
    CPUHP_TOPOLOGY_PREPARE = 40,
    CPUHP_BP_PREPARE_DYN = 61, // requests one of 61..81 (prepare stage)
    CPUHP_BP_PREPARE_DYN_END = 81,
    CPUHP_AP_ATOMIC_FIRST = 84, // 84..142: callbacks run with external interrupts disabled
    CPUHP_AP_ATOMIC_LAST = 142,
    CPUHP_AP_BASE_CACHEINFO_ONLINE = 150,
    CPUHP_AP_ONLINE_DYN = 192, // requests one of 192..232 (online stage)
    CPUHP_AP_ONLINE_DYN_END = 232,
    CPUHP_ONLINE = 236,
};

// Callbacks of a state: (cpu) for a single-instance state, (cpu, instance) for a multi-instance
// one.  0 or an error.
using cpuhp_single_cb = int (*)(unsigned int cpu);
using cpuhp_multi_cb = int (*)(unsigned int cpu, hlist_node *node);

// 0, the allocated number for CPUHP_BP_PREPARE_DYN and CPUHP_AP_ONLINE_DYN, -EINVAL (a state
// outside 1..235 or no name), -EBUSY (the state is taken), -ENOSPC (no dynamic state left) or
// the startup callback's error (the state is then free again).  The _cpuslocked forms are for
// callers that hold the CPU-hotplug read lock.
int __cpuhp_setup_state(int state, const char *name, bool invoke, cpuhp_single_cb startup, cpuhp_single_cb teardown);
int __cpuhp_setup_state_cpuslocked(int state, const char *name, bool invoke, cpuhp_single_cb startup,
                                   cpuhp_single_cb teardown);
int __cpuhp_setup_state_multi(int state, const char *name, bool invoke, cpuhp_multi_cb startup, cpuhp_multi_cb teardown);
void __cpuhp_remove_state(int state, bool invoke);
void __cpuhp_remove_state_cpuslocked(int state, bool invoke);
// 0, -EINVAL for a state that is not multi-instance, or the startup callback's error (the node
// is then not added).
int __cpuhp_state_add_instance(int state, hlist_node *node, bool invoke);
int __cpuhp_state_add_instance_cpuslocked(int state, hlist_node *node, bool invoke);
int __cpuhp_state_remove_instance(int state, hlist_node *node, bool invoke);

inline int cpuhp_setup_state(int state, const char *name, cpuhp_single_cb startup, cpuhp_single_cb teardown)
{
    return __cpuhp_setup_state(state, name, true, startup, teardown);
}
inline int cpuhp_setup_state_nocalls(int state, const char *name, cpuhp_single_cb startup, cpuhp_single_cb teardown)
{
    return __cpuhp_setup_state(state, name, false, startup, teardown);
}
inline int cpuhp_setup_state_multi(int state, const char *name, cpuhp_multi_cb startup, cpuhp_multi_cb teardown)
{
    return __cpuhp_setup_state_multi(state, name, false, startup, teardown);
}
inline void cpuhp_remove_state(int state) { __cpuhp_remove_state(state, true); }
inline void cpuhp_remove_state_nocalls(int state) { __cpuhp_remove_state(state, false); }
inline void cpuhp_remove_multi_state(int state) { __cpuhp_remove_state(state, false); }
inline int cpuhp_state_add_instance(int state, hlist_node *node) { return __cpuhp_state_add_instance(state, node, true); }
inline int cpuhp_state_add_instance_nocalls(int state, hlist_node *node)
{
    return __cpuhp_state_add_instance(state, node, false);
}
inline int cpuhp_state_remove_instance(int state, hlist_node *node)
{
    return __cpuhp_state_remove_instance(state, node, true);
}
inline int cpuhp_state_remove_instance_nocalls(int state, hlist_node *node)
{
    return __cpuhp_state_remove_instance(state, node, false);
}

// Runs a state's callback for cpu moving up (startup) or down (teardown): for one instance of
// a multi-instance state when node is given, else for the state as a whole (every instance, in
// list order, the done ones rolled back if one fails).  0 or the callback's error.
int cpuhp_invoke_callback(unsigned int cpu, int state, bool bringup, hlist_node *node);

// The CPU-hotplug read lock: nothing ever takes a CPU down, so there is nothing to exclude.
inline void cpus_read_lock() {}
inline void cpus_read_unlock() {}

// Start-up: CPU 0 is at (and aims at) the online state.
void boot_cpu_hotplug_init();

// CPU-vulnerability mitigations as "mitigations=" chose them.
enum cpu_attack_vectors : int {
    CPU_MITIGATE_USER_KERNEL,
    CPU_MITIGATE_USER_USER,
    CPU_MITIGATE_GUEST_HOST,
    CPU_MITIGATE_GUEST_GUEST,
    NR_CPU_ATTACK_VECTORS,
};
enum smt_mitigation_mode : int { SMT_MITIGATIONS_OFF, SMT_MITIGATIONS_AUTO, SMT_MITIGATIONS_ON };
extern smt_mitigation_mode smt_mitigations;
bool cpu_mitigations_off();
bool cpu_mitigations_auto_nosmt();
// The flag of vectors 0..3; any other vector warns once and is false.
bool cpu_attack_vector_mitigated(int v);

} // namespace vorel
