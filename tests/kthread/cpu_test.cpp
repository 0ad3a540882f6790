// CPU hotplug states, the CPU masks, the mitigation settings ("mitigations=" on the real
// command line) and the cross-CPU calls on the booted kernel.
#include "kthread_env.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <asm/reg.h>
#include <tests/shared/initcalls.h>
#include <vorel/cpuhotplug.h>
#include <vorel/smp.h>

using namespace vorel;
using namespace kthread_test;

namespace {

// The callbacks append to this list as they run, so a comparison checks which ones ran, how often
// and in what order.
std::vector<std::string> calls;
// Result of up_a only; the other callbacks do not look at it.
int fail_with = 0;

int up_a(unsigned int cpu)
{
    calls.push_back("up a " + std::to_string(cpu));
    return fail_with;
}
int down_a(unsigned int cpu)
{
    calls.push_back("down a " + std::to_string(cpu));
    return 0;
}
int up_b(unsigned int) { calls.push_back("up b"); return 0; }
bool ee_was_on = true;
// Samples the external-interrupt enable bit of the machine state register while the callback runs.
// The caller cannot see this afterwards, because the bit is restored on return.
int up_sees_ee(unsigned int)
{
    ee_was_on = (mfmsr() & MSR_EE) != 0;
    return 0;
}

// An instance as the multi-instance states see it: they link and pass only the embedded node, and
// inst_of gets back to the object around it. The object must therefore stay in place while it is
// on a list.
struct inst {
    hlist_node node;
    const char *name;
    bool fails;
};
inst *inst_of(hlist_node *n) { return container_of(n, inst, node); }
// Logs before it returns the error, so a failing bring-up also appears in the list.
int up_inst(unsigned int, hlist_node *n)
{
    calls.push_back(std::string("up ") + inst_of(n)->name);
    return inst_of(n)->fails ? -EIO : 0;
}
int down_inst(unsigned int, hlist_node *n)
{
    calls.push_back(std::string("down ") + inst_of(n)->name);
    return 0;
}

using strings = std::vector<std::string>;

struct cpuhp_env : kthread_env {
    void SetUp() override
    {
        kthread_env::SetUp();
        // The list and the error are globals and outlive a test, so they are reset for each one.
        calls.clear();
        fail_with = 0;
    }
};

} // namespace

TEST_F(cpuhp_env, dynamic_online_states_are_handed_out_in_order)
{
    // Start-up's text-poke area holds the first (192), the writeback ratelimit the second.
    EXPECT_EQ(cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:first", up_a, down_a), 194);
    EXPECT_EQ(cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:second", up_b, nullptr), 195);
    EXPECT_EQ(calls, (strings{"up a 0", "up b"}));
    // Runs the teardown and gives the number back.
    cpuhp_remove_state(194);
    EXPECT_EQ(calls.back(), "down a 0");
    // The search starts from the beginning of the range, so the freed 194 is found although 195 is
    // still in use. The "nocalls" form runs no startup, so the list stays at three entries.
    EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "test:third", up_a, nullptr), 194) << "freed again";
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(cpuhp_env, a_full_dynamic_range_gives_enospc_and_the_warning)
{
    // Start-up's kernel-stack cache holds the first.
    for (int i = CPUHP_BP_PREPARE_DYN + 1; i <= CPUHP_BP_PREPARE_DYN_END; i++)
        ASSERT_EQ(cpuhp_setup_state_nocalls(CPUHP_BP_PREPARE_DYN, "test:fill", nullptr, nullptr), i);
    // Drops what was captured so far, so the next take returns the text of this one refusal.
    warn_capture::take();
    EXPECT_EQ(cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:more", up_a, nullptr), -ENOSPC);
    EXPECT_EQ(warn_capture::take(), "No more dynamic states available for CPU hotplug\n");
    EXPECT_TRUE(calls.empty());
}

TEST_F(cpuhp_env, a_taken_fixed_state_is_busy_and_unchanged)
{
    EXPECT_EQ(cpuhp_setup_state(100, "test:taken", up_a, down_a), 0);
    // The check for a taken state comes before the startup call: "up b" never appears, and the
    // later removal still runs the teardown of the first owner.
    EXPECT_EQ(cpuhp_setup_state(100, "test:other", up_b, nullptr), -EBUSY);
    cpuhp_remove_state(100);
    EXPECT_EQ(calls, (strings{"up a 0", "down a 0"})) << "the first callbacks stayed";
}

TEST_F(cpuhp_env, a_failing_startup_leaves_the_state_free_and_returns_its_error)
{
    fail_with = -EIO;
    EXPECT_EQ(cpuhp_setup_state(150, "test:fails", up_a, down_a), -EIO);
    fail_with = 0;
    // Works only if the failed attempt released state 150; otherwise this would be -EBUSY. No
    // "down a" is expected either, because a startup that failed has nothing to undo.
    EXPECT_EQ(cpuhp_setup_state(150, "test:works", up_b, nullptr), 0);
    cpuhp_remove_state(150);
    EXPECT_EQ(calls, (strings{"up a 0", "up b"}));
}

TEST_F(cpuhp_env, states_outside_the_registrable_range_or_without_name_are_invalid)
{
    // 0 and 236 are themselves refused, not just the values beyond them.
    for (int state : {-1, 0, 236, 237})
        EXPECT_EQ(cpuhp_setup_state(state, "test:bad", up_a, nullptr), -EINVAL) << state;
    EXPECT_EQ(cpuhp_setup_state(100, nullptr, up_a, nullptr), -EINVAL);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(cpuhp_setup_state(100, "test:fine", up_a, nullptr), 0) << "nothing was taken";
}

TEST_F(cpuhp_env, atomic_stage_callbacks_run_with_interrupts_disabled)
{
    // 84 and 142 are the first and last states of the atomic stage; 83 and 143 are their
    // neighbours just outside, where interrupts stay on.
    for (int state : {84, 142, 143, 83}) {
        // Preset to true, so a false afterwards can only come from the callback.
        ee_was_on = true;
        ASSERT_EQ(cpuhp_setup_state(state, "test:ee", up_sees_ee, nullptr), 0);
        EXPECT_EQ(ee_was_on, state < 84 || state > 142) << state;
        // Checked outside the callback, since leaving interrupts off after an atomic state would
        // affect everything that runs later.
        EXPECT_TRUE(mfmsr() & MSR_EE) << "restored";
    }
}

TEST_F(cpuhp_env, a_failing_atomic_stage_callback_warns)
{
    fail_with = -EIO;
    // State 100 lies within 84 to 142, the atomic stage, where a failure raises a warning and the
    // error is still returned.
    EXPECT_EQ(cpuhp_setup_state(100, "test:atomic", up_a, nullptr), -EIO);
    EXPECT_EQ(warn_capture::traps, 1);
}

TEST_F(cpuhp_env, instances_get_the_callbacks_and_a_failure_rolls_back_in_list_order)
{
    inst a{{}, "a", false}, b{{}, "b", false}, c{{}, "c", true};
    // Registering the state calls nothing, as there are no instances yet; the callbacks start with
    // the first add.
    ASSERT_EQ(cpuhp_setup_state_multi(200, "test:multi", up_inst, down_inst), 0);
    EXPECT_EQ(cpuhp_state_add_instance(200, &a.node), 0);
    EXPECT_EQ(cpuhp_state_add_instance(200, &b.node), 0);
    EXPECT_EQ(calls, (strings{"up a", "up b"}));
    // The failed instance must not stay linked, or the second add of the same node below would
    // corrupt the list.
    EXPECT_EQ(cpuhp_state_add_instance(200, &c.node), -EIO) << "not added";
    calls.clear();
    c.fails = false;
    ASSERT_EQ(cpuhp_state_add_instance_nocalls(200, &c.node), 0);
    // The list holds c, b, a (each is added at the head); b now fails the whole-state bring-up.
    b.fails = true;
    // The null node asks for all instances. The walk is c (up), then b (fails), then c again
    // (down). b gets no teardown because it never came up, and a is not reached at all.
    EXPECT_EQ(cpuhp_invoke_callback(0, 200, true, nullptr), -EIO);
    EXPECT_EQ(calls, (strings{"up c", "up b", "down c"}));
    calls.clear();
    b.fails = false;
    EXPECT_EQ(cpuhp_invoke_callback(0, 200, true, nullptr), 0);
    EXPECT_EQ(calls, (strings{"up c", "up b", "up a"}));
    calls.clear();
    for (inst *i : {&a, &b, &c})
        EXPECT_EQ(cpuhp_state_remove_instance(200, &i->node), 0);
    // Each removal tears down just its own instance, so the order is that of the loop and not of
    // the list.
    EXPECT_EQ(calls, (strings{"down a", "down b", "down c"}));
    // By now the list is empty, so the removal raises no warning.
    cpuhp_remove_multi_state(200);
    EXPECT_EQ(warn_capture::traps, 0);
}

TEST_F(cpuhp_env, removing_a_state_with_instances_warns_and_removes_it)
{
    inst a{{}, "a", false};
    ASSERT_EQ(cpuhp_setup_state_multi(201, "test:left", up_inst, down_inst), 0);
    ASSERT_EQ(cpuhp_state_add_instance(201, &a.node), 0);
    warn_capture::take();
    // The removal goes ahead in spite of the warning, and down_inst is not run for the instance
    // still linked.
    __cpuhp_remove_state(201, true);
    EXPECT_EQ(warn_capture::take(), "Error: Removing state 201 which has instances left.\n");
    EXPECT_EQ(calls, (strings{"up a"})) << "nothing called for the instances";
    EXPECT_EQ(cpuhp_setup_state(201, "test:again", up_b, nullptr), 0) << "the state is free";
}

TEST_F(cpuhp_env, an_instance_needs_a_multi_instance_state)
{
    inst a{{}, "a", false};
    ASSERT_EQ(cpuhp_setup_state(202, "test:single", up_b, nullptr), 0);
    // The kind of state is checked before the node is touched, so the same unlinked node can be
    // used for all three calls.
    EXPECT_EQ(cpuhp_state_add_instance(202, &a.node), -EINVAL);
    EXPECT_EQ(cpuhp_state_remove_instance(202, &a.node), -EINVAL);
    EXPECT_EQ(cpuhp_state_add_instance(203, &a.node), -EINVAL) << "a free state";
}

TEST_F(cpuhp_env, the_kernel_thread_state_is_the_first_dynamic_online_state_after_the_text_poke_area)
{
    std::vector<int> results;
    // As the start-up runs them: in process 1, with kthreadd there for the per-CPU threads.
    // start_kernel's poking_init took 192 for "powerpc/text_poke:online" and pagecache_init 193
    // for "mm/writeback:online".
    run_as_process1([&] { test_initcalls::run_level(-1, &results); });
    // The init function returns the state number it was given, so the number is searched for among
    // the results of the whole level.
    EXPECT_NE(std::find(results.begin(), results.end(), 194), results.end()) << "\"kthreads:online\"";
    // Getting 195 confirms that 194 is really occupied and not just returned.
    EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "test:next", nullptr, nullptr), 195);
}

TEST_F(cpuhp_env, the_masks_hold_cpu_0_and_the_counts_follow_real_changes_only)
{
    for (const cpumask *m : {cpu_possible_mask, cpu_present_mask, cpu_online_mask, cpu_active_mask})
        EXPECT_EQ(m->bits, 1u);
    EXPECT_EQ(num_online_cpus(), 1u);
    EXPECT_EQ(num_possible_cpus(), 1u);
    struct step {
        bool online, was;
        unsigned count;
    } steps[] = {{true, true, 1}, {false, true, 0}, {false, false, 0}, {true, false, 1}, {true, true, 1}};
    // set_cpu_online returns the previous setting, and the count moves only if that differs.
    // Clearing twice goes from 1 to 0 and stays at 0, where a plain decrement would wrap round.
    // The steps end with the CPU online again.
    for (const step &s : steps) {
        EXPECT_EQ(set_cpu_online(0, s.online), s.was);
        EXPECT_EQ(num_online_cpus(), s.count);
    }
    EXPECT_EQ(set_cpu_possible(0, true), true);
    EXPECT_EQ(num_possible_cpus(), 1u);
}

// ---- cross-CPU calls ------------------------------------------------------------------------

namespace {

int xcalls = 0;
bool xcall_ee = true;
// Records the interrupt state at the time of the call and ignores its argument, so callers may
// pass null.
void note_call(void *)
{
    xcalls++;
    xcall_ee = (mfmsr() & MSR_EE) != 0;
}
// Needs a pointer to an int, which it hands back as the result.
int note_call_ret(void *arg)
{
    note_call(arg);
    return *static_cast<int *>(arg);
}

} // namespace

TEST_F(cpuhp_env, a_call_on_another_cpu_is_refused_and_on_cpu_0_runs_with_interrupts_off)
{
    EXPECT_EQ(smp_call_function_single(1, note_call, nullptr, 1), -ENXIO);
    EXPECT_EQ(xcalls, 0);
    // Running with interrupts already off shows that the call restores the earlier state and does
    // not simply switch them on at the end.
    for (bool ee : {true, false}) {
        if (!ee)
            local_irq_disable();
        EXPECT_EQ(smp_call_function_single(0, note_call, nullptr, 0), 0);
        EXPECT_FALSE(xcall_ee);
        EXPECT_EQ((mfmsr() & MSR_EE) != 0, ee) << "restored";
        local_irq_enable();
    }
    call_single_data_t csd{};
    // The asynchronous form takes its function from the descriptor and not from an argument, so it
    // has to be filled in first.
    csd.func = note_call;
    EXPECT_EQ(smp_call_function_single_async(0, &csd), 0);
    EXPECT_FALSE(xcall_ee);
    // Two calls from the loop and one through the descriptor; the refused call on CPU 1 adds none.
    EXPECT_EQ(xcalls, 3);
}

TEST_F(cpuhp_env, a_call_on_cpu_runs_with_interrupts_on_and_returns_the_result)
{
    int r = 17;
    EXPECT_EQ(smp_call_on_cpu(0, note_call_ret, &r, false), 17);
    // The opposite of smp_call_function_single, whose function runs with interrupts off.
    EXPECT_TRUE(xcall_ee);
    EXPECT_EQ(smp_call_on_cpu(1, note_call_ret, &r, false), -ENXIO);
    EXPECT_EQ(xcalls, 1);
}

TEST_F(cpuhp_env, on_each_cpu_honours_condition_and_mask)
{
    struct cond_case {
        int cond; // -1 none, 0 false, 1 true
        unsigned long mask;
        bool runs;
    } cases[] = {{-1, 1, true}, {1, 1, true}, {0, 1, false}, {-1, 0, false}, {1, 2, false}};
    // Mask and condition must both admit the CPU. A mask of 2 holds only CPU 1, so nothing runs
    // even though the condition would accept CPU 0, and a null condition leaves the decision to
    // the mask.
    for (const cond_case &c : cases) {
        xcalls = 0;
        cpumask m = {c.mask};
        smp_cond_func_t yes = [](int cpu, void *) { return cpu == 0; };
        smp_cond_func_t no = [](int, void *) { return false; };
        smp_cond_func_t cond = c.cond < 0 ? nullptr : c.cond ? yes : no;
        on_each_cpu_cond_mask(cond, note_call, nullptr, true, &m);
        EXPECT_EQ(xcalls, c.runs ? 1 : 0) << c.cond << " " << c.mask;
        if (c.runs)
            EXPECT_FALSE(xcall_ee);
    }
}

// ---- mitigations ----------------------------------------------------------------------------

namespace {

struct mitigation_case {
    const char *value;
    bool off, auto_nosmt, vectors;
    smt_mitigation_mode smt;
    bool unsupported; // the critical message
};

// The message is independent of the outcome: "offx" still switches everything off and "auto,foo"
// acts as plain "auto", yet both are reported. Values with no known beginning end up as "auto".
// SMT is set to ON only for "auto,nosmt".
const mitigation_case mitigation_cases[] = {
    {"off", true, false, false, SMT_MITIGATIONS_OFF, false},
    {"auto", false, false, true, SMT_MITIGATIONS_AUTO, false},
    {"auto,nosmt", false, true, true, SMT_MITIGATIONS_ON, false},
    {"auto,foo", false, false, true, SMT_MITIGATIONS_AUTO, true},
    {"offx", true, false, false, SMT_MITIGATIONS_OFF, true},
    {"bogus", false, false, true, SMT_MITIGATIONS_AUTO, true},
    {"", false, false, true, SMT_MITIGATIONS_AUTO, true},
    {nullptr, false, false, true, SMT_MITIGATIONS_AUTO, true}, // the bare option, without a value
};

// GoogleTest finds this function by its name and uses it to show the parameter. The null check is
// needed because streaming a null char pointer is undefined.
void PrintTo(const mitigation_case &c, std::ostream *os) { *os << '"' << (c.value ? c.value : "(no value)") << '"'; }

struct mitigations_param : testing::TestWithParam<mitigation_case> {};

} // namespace

TEST_P(mitigations_param, the_option_sets_mode_vectors_and_smt)
{
    const mitigation_case &c = GetParam();
    // The joined string is a temporary that lives until the end of the whole statement, so the
    // pointer stays valid during the boot call. A null value boots with the bare option and no
    // equals sign.
    std::string log = test_kernel::boot(c.value ? (std::string("mitigations=") + c.value).c_str() : "mitigations");
    EXPECT_EQ(cpu_mitigations_off(), c.off);
    EXPECT_EQ(cpu_mitigations_auto_nosmt(), c.auto_nosmt);
    for (int v = 0; v < NR_CPU_ATTACK_VECTORS; v++)
        EXPECT_EQ(cpu_attack_vector_mitigated(v), c.vectors) << v;
    EXPECT_EQ(smt_mitigations, c.smt);
    std::string msg = std::string("Unsupported mitigations=") + (c.value ? c.value : "") + ", system may still be vulnerable\n";
    // Compares for equality, so the supported values are also checked for not printing the
    // message.
    EXPECT_EQ(log.find(msg) != std::string::npos, c.unsupported) << log;
    EXPECT_EQ(log.find("Malformed early option"), std::string::npos) << "the option always succeeds";
}

// Each case named by its value (letters and digits kept), so that the names stay the same from
// build to build.
INSTANTIATE_TEST_SUITE_P(values, mitigations_param, testing::ValuesIn(mitigation_cases),
                         [](const testing::TestParamInfo<mitigation_case> &info) {
                             // The leading index keeps the names distinct whatever the replacement
                             // of characters does: "auto,nosmt" becomes "2_auto_nosmt".
                             std::string name = std::to_string(info.index) + "_";
                             // Has to come before the test for an empty value, which dereferences
                             // the pointer.
                             if (!info.param.value)
                                 return name + "bare";
                             if (!*info.param.value)
                                 return name + "empty";
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names. The cast is needed because isalnum is undefined for negative
                             // char values.
                             for (const char *c = info.param.value; *c; c++)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST(mitigations, a_long_value_is_logged_whole)
{
    // 905 characters in all, long enough to show up a short buffer anywhere between the command
    // line and the log.
    std::string value = "auto," + std::string(900, 'x');
    std::string log = test_kernel::boot(("mitigations=" + value).c_str());
    EXPECT_NE(log.find("Unsupported mitigations=" + value + ", system may still be vulnerable\n"), std::string::npos);
    EXPECT_FALSE(cpu_mitigations_off());
}

TEST_F(kthread_env, an_invalid_attack_vector_warns_once_and_is_not_mitigated)
{
    warn_capture::take();
    // Valid vectors are 0 to 3, so 4 is the first one past the end.
    EXPECT_FALSE(cpu_attack_vector_mitigated(4));
    EXPECT_EQ(warn_capture::take(), "Invalid attack vector 4\n");
    // Also invalid, but the warning has already been given once, so the trap count below stays at
    // 1.
    EXPECT_FALSE(cpu_attack_vector_mitigated(-1));
    EXPECT_EQ(warn_capture::traps, 1);
    // The last valid vector still gives its real answer after the warning.
    EXPECT_TRUE(cpu_attack_vector_mitigated(3));
}
