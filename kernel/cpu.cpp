// The CPU masks and their counts (see cpumask.h), the CPU-hotplug state table
// (cpuhotplug.h) and the CPU-mitigation settings.  On this uniprocessor only CPU 0 ever joins
// the masks, at boot, and it never leaves the online state, so a state's callbacks run for it
// when the state is registered or removed and at no other time.  The state mutex serialises
// registrations and the callbacks they run.
#include <vorel/bug.h>
#include <vorel/cpuhotplug.h>
#include <vorel/cpumask.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

// The masks start empty and the two counts at zero, so any code that reads them before
// boot_cpu_init() sees no CPU at all, not even the one it runs on.
constinit cpumask __cpu_possible_mask = {0};
constinit cpumask __cpu_present_mask = {0};
constinit cpumask __cpu_online_mask = {0};
constinit cpumask __cpu_active_mask = {0};
// One bit for each possible CPU: with NR_CPUS at 1 this is (1 << 1) - 1 = 1. The shift needs
// NR_CPUS to stay below the width of unsigned long.
constinit const cpumask cpu_all_bits = {(1ul << NR_CPUS) - 1};
constinit unsigned int __num_possible_cpus = 0;
constinit atomic_t __num_online_cpus = ATOMIC_INIT(0);

static constexpr cpumask cpu_bit_masks[NR_CPUS] = {{1}};

// An out-of-range number gets CPU 0's mask, so the lookup never reads past the array and never
// returns null.
const cpumask *cpumask_of(unsigned cpu) { return &cpu_bit_masks[cpu < NR_CPUS ? cpu : 0]; }

// Returns the CPU's previous state. The bit changes by an atomic test-and-set or test-and-clear,
// and the count moves only when that bit really flipped, so setting an online CPU online again
// leaves __num_online_cpus as it was.
bool set_cpu_online(unsigned cpu, bool online)
{
    bool was = online ? test_and_set_bit(cpu, &__cpu_online_mask.bits) : test_and_clear_bit(cpu, &__cpu_online_mask.bits);
    if (was != online)
        atomic_add(online ? 1 : -1, &__num_online_cpus);
    return was;
}

bool set_cpu_possible(unsigned cpu, bool possible)
{
    bool was = cpumask_test_cpu(cpu, &__cpu_possible_mask);
    if (possible)
        cpumask_set_cpu(cpu, &__cpu_possible_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_possible_mask);
    // The count follows real changes only. It is unsigned, so removal adds -1u and relies on
    // wraparound: 1 + 0xffffffff gives 0 for a 32-bit int.
    if (was != possible)
        __num_possible_cpus += possible ? 1 : -1u;
    return was;
}

void set_cpu_active(unsigned cpu, bool active)
{
    if (active)
        cpumask_set_cpu(cpu, &__cpu_active_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_active_mask);
}

void set_cpu_present(unsigned cpu, bool present)
{
    if (present)
        cpumask_set_cpu(cpu, &__cpu_present_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_present_mask);
}

void init_cpu_present(const cpumask *src) { cpumask_copy(&__cpu_present_mask, src); }

void init_cpu_possible(const cpumask *src)
{
    cpumask_copy(&__cpu_possible_mask, src);
    // The whole mask was replaced, so the count is taken afresh from the source instead of being
    // stepped as in set_cpu_possible().
    __num_possible_cpus = cpumask_weight(src);
}

void boot_cpu_init()
{
    set_cpu_online(0, true);
    set_cpu_active(0, true);
    set_cpu_present(0, true);
    set_cpu_possible(0, true);
}

} // namespace vorel

// ---- hotplug states -------------------------------------------------------------------------

namespace vorel {

namespace {

struct cpuhp_step {
    // The name doubles as the in-use mark: cpuhp_reserve_state() and the busy check test nothing
    // else.
    const char *name; // null: the state is free
    cpuhp_single_cb startup_single, teardown_single;
    cpuhp_multi_cb startup_multi, teardown_multi;
    // Filled only for multi-instance states, newest first because instances are added at the head.
    hlist_head instances;
    // Selects which callback pair cpuhp_run_callback() uses, and whether instances may be added or
    // removed.
    bool multi_instance;
};

struct cpuhp_cpu_state {
    // Compared with a state's number in cpuhp_issue_call() to decide whether its callbacks run.
    int state;
    int target;
};

} // namespace

// Only the two ends are named in the image; registrations fill the rest.
struct cpuhp_table {
    cpuhp_step steps[CPUHP_ONLINE + 1];
};
// Evaluated at compile time, so the table is already in place before any code runs and early
// registrations can use it.
static constexpr cpuhp_table cpuhp_initial_table()
{
    cpuhp_table t{};
    t.steps[CPUHP_OFFLINE].name = "offline";
    t.steps[CPUHP_ONLINE].name = "online";
    return t;
}
static constinit cpuhp_table cpuhp_hp_table = cpuhp_initial_table();
static cpuhp_step *const cpuhp_hp_states = cpuhp_hp_table.steps;
// Starts at the lowest state. Until boot_cpu_hotplug_init() raises it, every registrable state
// lies above it, so a registration only fills the table and calls nothing.
static constinit cpuhp_cpu_state cpuhp_state = {CPUHP_OFFLINE, CPUHP_OFFLINE};
static DEFINE_MUTEX(cpuhp_state_mutex);

// Marks the CPU as fully up. Every state accepted by cpuhp_valid_state() lies below CPUHP_ONLINE,
// so from here on cpuhp_issue_call() no longer skips callbacks because of the CPU's position.
// States registered earlier are not revisited here.
void boot_cpu_hotplug_init()
{
    {
        irq_save_guard irqs;
        WRITE_ONCE(cpuhp_state.state, int(CPUHP_ONLINE));
    }
    {
        irq_save_guard irqs;
        WRITE_ONCE(cpuhp_state.target, int(CPUHP_ONLINE));
    }
}

static bool cpuhp_is_atomic_state(int state) { return state >= CPUHP_AP_ATOMIC_FIRST && state <= CPUHP_AP_ATOMIC_LAST; }
// Both ends are excluded: they are fixed landmarks that can be neither registered nor removed.
static bool cpuhp_valid_state(int state) { return state > CPUHP_OFFLINE && state < CPUHP_ONLINE; }

static bool cpuhp_has_callback(const cpuhp_step *step, bool bringup)
{
    return bringup ? step->startup_single || step->startup_multi : step->teardown_single || step->teardown_multi;
}

// One state's callbacks for the CPU, with the state mutex held.
static int cpuhp_run_callback(unsigned int cpu, cpuhp_step *step, bool bringup, hlist_node *node)
{
    if (!step->multi_instance) {
        cpuhp_single_cb cb = bringup ? step->startup_single : step->teardown_single;
        return cb ? cb(cpu) : 0;
    }
    cpuhp_multi_cb cbm = bringup ? step->startup_multi : step->teardown_multi;
    if (!cbm)
        return 0;
    // A given node limits the call to that one instance, as when a single instance is added or
    // removed; a failure then goes straight back to the caller with nothing to undo.
    if (node)
        return cbm(cpu, node);
    // The whole state: every instance; on a failure the ones done go back, in list order.
    unsigned int done = 0;
    int ret = 0;
    for (hlist_node *n = step->instances.first; n; n = n->next) {
        ret = cbm(cpu, n);
        if (ret)
            break;
        done++;
    }
    if (!ret)
        return 0;
    // Undoing uses the callback of the opposite direction and stops after the instances that
    // succeeded. With A, B, C in the list and C failing, done is 2, so A and B are undone and C is
    // left alone. An error from the undo is only warned about; the first error is what the caller
    // gets.
    cpuhp_multi_cb undo = bringup ? step->teardown_multi : step->startup_multi;
    if (undo) {
        for (hlist_node *n = step->instances.first; n && done; n = n->next, done--)
            WARN_ON_ONCE(undo(cpu, n));
    }
    return ret;
}

int cpuhp_invoke_callback(unsigned int cpu, int state, bool bringup, hlist_node *node)
{
    cpuhp_step *step = &cpuhp_hp_states[state];
    int ret;
    // Callbacks in the atomic range run with interrupts disabled, so they must not sleep. They are
    // not expected to fail either, hence the warning, though the error is still returned.
    if (cpuhp_is_atomic_state(state)) {
        irq_save_guard irqs;
        ret = cpuhp_run_callback(cpu, step, bringup, node);
        WARN_ON_ONCE(ret);
    } else {
        ret = cpuhp_run_callback(cpu, step, bringup, node);
    }
    return ret;
}

// CPU 0 moves through the state only when it is at or above it (it is, once online).
static int cpuhp_issue_call(unsigned int cpu, int state, bool bringup, hlist_node *node)
{
    if (!cpuhp_has_callback(&cpuhp_hp_states[state], bringup) || READ_ONCE(cpuhp_state.state) < state)
        return 0;
    int ret = cpuhp_invoke_callback(cpu, state, bringup, node);
    // The teardown of a state cannot be undone.
    BUG_ON(ret && !bringup);
    return ret;
}

// The state to store into: a fixed one as asked, or the first free one of a dynamic range.
static int cpuhp_reserve_state(int state)
{
    // Only the first number of a dynamic range asks for a search. Any other number, even one
    // inside such a range, is taken as a fixed request, and the caller checks whether it is
    // occupied.
    int first, last;
    if (state == CPUHP_AP_ONLINE_DYN) {
        first = CPUHP_AP_ONLINE_DYN;
        last = CPUHP_AP_ONLINE_DYN_END;
    } else if (state == CPUHP_BP_PREPARE_DYN) {
        first = CPUHP_BP_PREPARE_DYN;
        last = CPUHP_BP_PREPARE_DYN_END;
    } else {
        return state;
    }
    for (int i = first; i <= last; i++)
        if (!cpuhp_hp_states[i].name)
            return i;
    WARN(1, "No more dynamic states available for CPU hotplug\n");
    return -ENOSPC;
}

// Returns 0 for a fixed state, the chosen number for a dynamic one, or a negative error. A dynamic
// caller must keep that number, since it is the only handle for removing the state later. The
// mutex is held from the search to the end, so two registrations cannot pick the same slot.
static int cpuhp_setup_state_common(int state, const char *name, bool invoke, const cpuhp_step &cbs)
{
    if (!cpuhp_valid_state(state) || !name)
        return -EINVAL;
    mutex_guard g(cpuhp_state_mutex);
    int ret = cpuhp_reserve_state(state);
    if (ret < 0)
        return ret;
    bool dynamic = state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN;
    state = ret;
    cpuhp_step *step = &cpuhp_hp_states[state];
    // Only a fixed request can fail here, because a dynamic search has just returned a slot
    // without a name.
    if (step->name)
        return -EBUSY;
    *step = cbs;
    // The copied step carries no name, so the name is set after the copy; from then on the slot
    // counts as taken.
    step->name = name;
    INIT_HLIST_HEAD(&step->instances);
    // For a multi-instance state the list has just been emptied, so this call walks no instances
    // and returns 0. Their startup runs when each one is added.
    if (invoke && cpuhp_has_callback(step, true)) {
        ret = cpuhp_issue_call(0, state, true, nullptr);
        // A failed startup clears the slot again, so the state is free for another attempt and its
        // teardown is never called.
        if (ret) {
            *step = cpuhp_step{};
            return ret;
        }
    }
    return dynamic ? state : 0;
}

// For callers that already hold the CPU read lock; __cpuhp_setup_state() takes it for the others.
// That lock comes before the state mutex, an order all registration paths keep.
int __cpuhp_setup_state_cpuslocked(int state, const char *name, bool invoke, cpuhp_single_cb startup,
                                   cpuhp_single_cb teardown)
{
    cpuhp_step cbs{};
    cbs.startup_single = startup;
    cbs.teardown_single = teardown;
    return cpuhp_setup_state_common(state, name, invoke, cbs);
}

int __cpuhp_setup_state(int state, const char *name, bool invoke, cpuhp_single_cb startup, cpuhp_single_cb teardown)
{
    cpus_read_lock();
    int ret = __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown);
    cpus_read_unlock();
    return ret;
}

int __cpuhp_setup_state_multi(int state, const char *name, bool invoke, cpuhp_multi_cb startup, cpuhp_multi_cb teardown)
{
    cpuhp_step cbs{};
    cbs.startup_multi = startup;
    cbs.teardown_multi = teardown;
    cbs.multi_instance = true;
    cpus_read_lock();
    int ret = cpuhp_setup_state_common(state, name, invoke, cbs);
    cpus_read_unlock();
    return ret;
}

// A bad state number is fatal here, whereas registration answers it with -EINVAL. Clearing the
// step drops the name and so makes the slot free. The teardown's result is not looked at because
// cpuhp_issue_call() stops the kernel on a failed teardown.
void __cpuhp_remove_state_cpuslocked(int state, bool invoke)
{
    BUG_ON(!cpuhp_valid_state(state));
    mutex_guard g(cpuhp_state_mutex);
    cpuhp_step *step = &cpuhp_hp_states[state];
    if (step->multi_instance) {
        // The instances' owners should have removed them; nothing is called for them.
        WARN(!hlist_empty(&step->instances), "Error: Removing state %d which has instances left.\n", state);
    } else if (invoke && cpuhp_has_callback(step, false)) {
        cpuhp_issue_call(0, state, false, nullptr);
    }
    *step = cpuhp_step{};
}

void __cpuhp_remove_state(int state, bool invoke)
{
    cpus_read_lock();
    __cpuhp_remove_state_cpuslocked(state, invoke);
    cpus_read_unlock();
}

int __cpuhp_state_add_instance_cpuslocked(int state, hlist_node *node, bool invoke)
{
    if (!cpuhp_valid_state(state))
        return -EINVAL;
    cpuhp_step *step = &cpuhp_hp_states[state];
    if (!step->multi_instance)
        return -EINVAL;
    mutex_guard g(cpuhp_state_mutex);
    // Startup comes before linking, so an instance whose startup fails never enters the list and
    // the caller still owns its node.
    if (invoke && step->startup_multi) {
        int ret = cpuhp_issue_call(0, state, true, node);
        if (ret)
            return ret;
    }
    hlist_add_head(node, &step->instances);
    return 0;
}

int __cpuhp_state_add_instance(int state, hlist_node *node, bool invoke)
{
    cpus_read_lock();
    int ret = __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
    cpus_read_unlock();
    return ret;
}

int __cpuhp_state_remove_instance(int state, hlist_node *node, bool invoke)
{
    BUG_ON(!cpuhp_valid_state(state));
    cpuhp_step *step = &cpuhp_hp_states[state];
    if (!step->multi_instance)
        return -EINVAL;
    cpus_read_lock();
    {
        mutex_guard g(cpuhp_state_mutex);
        // Teardown runs while the node is still linked, and both steps happen under the mutex, so
        // no walk of the list can meet a half-removed instance.
        if (invoke && step->teardown_multi)
            cpuhp_issue_call(0, state, false, node);
        hlist_del(node);
    }
    cpus_read_unlock();
    return 0;
}

// ---- mitigations ----------------------------------------------------------------------------

enum cpu_mitigation_mode : int { CPU_MITIGATIONS_OFF, CPU_MITIGATIONS_AUTO, CPU_MITIGATIONS_AUTO_NOSMT };

static constinit cpu_mitigation_mode cpu_mitigations = CPU_MITIGATIONS_AUTO;
static constinit bool attack_vectors[NR_CPU_ATTACK_VECTORS] = {true, true, true, true};
constinit smt_mitigation_mode smt_mitigations = SMT_MITIGATIONS_AUTO;

bool cpu_mitigations_off() { return cpu_mitigations == CPU_MITIGATIONS_OFF; }
bool cpu_mitigations_auto_nosmt() { return cpu_mitigations == CPU_MITIGATIONS_AUTO_NOSMT; }

// An out-of-range vector is reported as not mitigated, with a single warning, instead of indexing
// past the array.
bool cpu_attack_vector_mitigated(int v)
{
    if (v >= 0 && v < NR_CPU_ATTACK_VECTORS)
        return attack_vectors[v];
    WARN_ONCE(1, "Invalid attack vector %d\n", v);
    return false;
}

static int mitigations_parse_cmdline(char *arg)
{
    static constinit char no_value[] = "";
    if (!arg)
        arg = no_value; // the bare option: nothing it names is supported
    // Matching is by prefix and the first hit wins, so the longer option must come first. With
    // "auto" ahead, "auto,nosmt" would match it, leave ",nosmt" over and be reported as
    // unsupported.
    static constexpr struct {
        const char *option;
        cpu_mitigation_mode mode;
    } options[] = {
        {"auto,nosmt", CPU_MITIGATIONS_AUTO_NOSMT},
        {"auto", CPU_MITIGATIONS_AUTO},
        {"off", CPU_MITIGATIONS_OFF},
    };
    const char *rest = nullptr;
    for (const auto &o : options) {
        size_t len = strlen(o.option);
        if (!strncmp(arg, o.option, len)) {
            cpu_mitigations = o.mode;
            rest = arg + len;
            break;
        }
    }
    // Applies the resulting mode to the dependent settings. Plain "auto" changes neither the
    // vectors nor the SMT setting.
    if (cpu_mitigations == CPU_MITIGATIONS_OFF) {
        for (bool &v : attack_vectors)
            v = false;
        smt_mitigations = SMT_MITIGATIONS_OFF;
    } else if (cpu_mitigations == CPU_MITIGATIONS_AUTO_NOSMT) {
        smt_mitigations = SMT_MITIGATIONS_ON;
    }
    // Text left after a match is reported as well: "auto,foo" selects auto, leaves ",foo" and
    // prints the message. The function still returns 0.
    if (!rest || *rest)
        pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
    return 0;
}
early_param("mitigations", mitigations_parse_cmdline);

} // namespace vorel
