// Per-CPU reference counts and the object pointer formats on the console.  Process 1 starts
// the grace-period thread as the early initcall does; a ref taken once more, killed and put
// switches to atomic mode after a grace period and releases exactly once; a synchronous
// switch returns after its confirmation.  Then the pointer formats of times, %pK and the
// device-tree and firmware nodes print one line each, checked here against their expected
// text and again by the system test.
#include "image_test.h"
#include "wq_online.h"

#include "../../kernel/rcu/rcu.h"

#include <vorel/crash_services.h>
#include <vorel/kallsyms.h>
#include <vorel/of.h>
#include <vorel/percpu-refcount.h>
#include <vorel/rcutree.h>
#include <vorel/rtc.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/time64.h>
#include <vorel/vsprintf_internal.h>

namespace vorel {

namespace {

constinit int released = 0;
constinit unsigned long released_gp = 0;
void count_release(percpu_ref *)
{
    released++;
    released_gp = rcu_get_gp_seq();
}
constinit int confirmed = 0;
void count_confirm(percpu_ref *) { confirmed++; }

int refs_body()
{
    if (!rcu_state.gp_kthread) {
        rcu_spawn_gp_kthread();
        rcu_set_runtime_mode();
    }
    percpu_ref ref;
    IMAGE_CHECK(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL) == 0);
    percpu_ref_get(&ref);
    IMAGE_CHECK(!percpu_ref_is_zero(&ref));
    unsigned long snap = rcu_seq_snap_val(rcu_get_gp_seq());
    percpu_ref_kill(&ref);
    percpu_ref_put(&ref);
    IMAGE_CHECK(released == 0);
    rcu_barrier();
    IMAGE_CHECK(released == 1 && rcu_seq_done_val(released_gp, snap));
    IMAGE_CHECK(ref.percpu_count_ptr == __PERCPU_REF_ATOMIC_DEAD && percpu_ref_is_zero(&ref));
    percpu_ref_exit(&ref);
    printk(KERN_INFO "percpu_ref-test: killed ref switched to atomic after a grace period; release ran %d time\n",
           released);

    percpu_ref sw;
    IMAGE_CHECK(percpu_ref_init(&sw, count_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL) == 0);
    percpu_ref_get(&sw);
    percpu_ref_switch_to_atomic(&sw, count_confirm);
    percpu_ref_switch_to_atomic_sync(&sw);
    IMAGE_CHECK(confirmed == 1 && atomic_read(&sw.data->count) == 2);
    percpu_ref_switch_to_percpu(&sw);
    IMAGE_CHECK(!(sw.percpu_count_ptr & __PERCPU_REF_ATOMIC));
    percpu_ref_put(&sw);
    percpu_ref_kill(&sw);
    rcu_barrier();
    IMAGE_CHECK(released == 2);
    percpu_ref_exit(&sw);
    printk(KERN_INFO "percpu_ref-test: sync switch returned after its confirmation; count 2 folded\n");
    return 0;
}

int check_line(const char *name, const char *got, const char *want)
{
    printk(KERN_INFO "pointer-format: %s: %s\n", name, got);
    IMAGE_CASE_CHECK(name, !strcmp(got, want));
    return 0;
}

int format_lines()
{
    char got[320], want[320];
    time64_t t = 1234567890;
    rtc_time rtc = {5, 4, 3, 2, 0, 126, 0, 0, 0};
    timespec64 ts = {1, 500000000};
    snprintf(got, sizeof got, "%ptT %ptTd %ptTtr %ptTs", &t, &t, &t, &t);
    if (check_line("ptT", got, "2009-02-13T23:31:30 2009-02-13 23:31:30 2009-02-13 23:31:30"))
        return 1;
    snprintf(got, sizeof got, "%ptR %ptRr %ptS %ptSp", &rtc, &rtc, &ts, &ts);
    if (check_line("ptR", got, "2026-01-02T03:04:05 0126-00-02T03:04:05 1970-01-01T00:00:01.500000000 1.500000000"))
        return 1;
    snprintf(got, sizeof got, "%ptX %pOx %pfx %ptT %pOF", &t, &t, &t, static_cast<void *>(nullptr),
             reinterpret_cast<void *>(8));
    if (check_line("question marks", got, "(%pt?) (%pO?) (%pf?) (null) (efault)"))
        return 1;
    int saved = kptr_restrict;
    kptr_restrict = 2;
    snprintf(got, sizeof got, "%pK", &t);
    kptr_restrict = saved;
    if (check_line("pK 2", got, "00000000"))
        return 1;

    device_node *gpio = of_find_compatible_node(nullptr, nullptr, "nintendo,hollywood-gpio");
    IMAGE_CHECK(gpio);
    char path[96];
    of_node_path(gpio, path, sizeof path);
    snprintf(got, sizeof got, "%pOF %pOFn %pOFc %pfwP %pfw", gpio, gpio, gpio, &gpio->fwnode, &gpio->fwnode);
    snprintf(want, sizeof want, "%s gpio nintendo,hollywood-gpio %s %s", path, kbasename(path), path);
    if (check_line("pOF", got, want))
        return 1;

    // Symbols: a code address 4 bytes into a function, by offset and size, by name, as a
    // return address, and the build-id forms (the kernel's own symbols carry no build id).
    auto kill = reinterpret_cast<unsigned long>(&percpu_ref_kill_and_confirm);
    void *at = reinterpret_cast<void *>(kill + 4);
    snprintf(got, sizeof got, "%pS %ps %pB %pSb %pBb", at, at, at, at, at);
    char s1[KSYM_SYMBOL_LEN], s2[KSYM_SYMBOL_LEN], s3[KSYM_SYMBOL_LEN];
    sprint_symbol(s1, kill + 4);
    sprint_symbol_no_offset(s2, kill + 4);
    sprint_backtrace(s3, kill + 4);
    snprintf(want, sizeof want, "%s %s %s %s %s", s1, s2, s3, s1, s3);
    printk(KERN_INFO "pointer-format: symbols at %08lx\n", kill);
    if (check_line("pS", got, want))
        return 1;

    // The system-information handler's text of a mask, as a read of its entry shows it.
    unsigned long mask = 0x83;
    ctl_table entry = {"sys_info", &mask, sizeof(mask), 0644, sysctl_sys_info_handler, nullptr, nullptr, nullptr};
    size_t len = sizeof(got);
    loff_t pos = 0;
    IMAGE_CHECK(sysctl_sys_info_handler(&entry, 0, got, &len, &pos) == 0 && len > 0);
    got[len - 1] = 0; // the newline
    return check_line("sys_info 0x83", got, "tasks,mem,blocked_tasks");
}

} // namespace

IMAGE_TEST(percpu_ref)
{
    local_irq_enable();
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
        rcu_scheduler_starting();
    if (image_run_as_process1(refs_body, "percpu-ref-test", false))
        return 1;
    return format_lines();
}

} // namespace vorel
