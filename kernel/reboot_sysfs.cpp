// The reboot settings: the "reboot=" and "hw_protection=" boot options, /sys/kernel/reboot
// ("mode" and "hw_protection") and the kernel.poweroff_cmd and kernel.ctrl-alt-del sysctls.
#include "reboot_internal.h"

#include <vorel/capability.h>
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/sysfs.h>

namespace vorel {

// Each item is known by its first letter; "panic_" in front sets the panic path's mode.
int reboot_setup(char *str)
{
    for (;;) {
        enum reboot_mode *mode = &reboot_mode;
        if (!strncmp(str, "panic_", 6)) {
            mode = &panic_reboot_mode;
            str += 6;
        }
        switch (*str) {
        case 'w': *mode = REBOOT_WARM; break;
        case 'c': *mode = REBOOT_COLD; break;
        case 'h': *mode = REBOOT_HARD; break;
        case 'g': *mode = REBOOT_GPIO; break;
        case 's': {
            const char *num = nullptr;
            if (isdigit(str[1]))
                num = str + 1;
            else if (str[1] == 'm' && str[2] == 'p' && isdigit(str[3]))
                num = str + 3;
            if (!num) {
                *mode = REBOOT_SOFT;
                break;
            }
            unsigned long cpu = simple_strtoul(num, nullptr, 0);
            if (cpu >= 1)
                pr_err("reboot: Ignoring the CPU number in reboot= option. CPU %d exceeds possible cpu number %d\n",
                       int(cpu), 1);
            break;
        }
        // The firmware and method choices of other machines, and forcing: nothing to choose here.
        case 'b':
        case 'a':
        case 'k':
        case 't':
        case 'e':
        case 'p':
        case 'f':
        default: break;
        }
        str = strchr(str, ',');
        if (!str)
            break;
        str++;
    }
    return 1;
}
__setup("reboot=", reboot_setup);

static enum hw_protection_action hw_protection_action_parse(const char *str)
{
    if (sysfs_streq(str, "shutdown"))
        return HWPROT_ACT_SHUTDOWN;
    if (sysfs_streq(str, "reboot"))
        return HWPROT_ACT_REBOOT;
    return HWPROT_ACT_DEFAULT;
}

int hw_protection_setup(char *str)
{
    enum hw_protection_action action = hw_protection_action_parse(str);
    if (action != HWPROT_ACT_DEFAULT)
        hw_protection_action = action;
    return 1;
}
__setup("hw_protection=", hw_protection_setup);

// ---- /sys/kernel/reboot ------------------------------------------------------------------------

static const char *const reboot_mode_names[] = {"cold", "warm", "hard", "soft", "gpio"};

ssize_t reboot_mode_show(kobject *, kobj_attr *, char *buf)
{
    int m = int(reboot_mode);
    return sysfs_emit(buf, "%s\n", m >= 0 && m < 5 ? reboot_mode_names[m] : "undefined");
}

ssize_t reboot_mode_store(kobject *, kobj_attr *, const char *buf, size_t count)
{
    if (!capable(CAP_SYS_BOOT))
        return -EPERM;
    for (int m = 0; m < 5; m++) {
        if (!strncmp(buf, reboot_mode_names[m], 4)) {
            reboot_mode = static_cast<enum reboot_mode>(m);
            return ssize_t(count);
        }
    }
    return -EINVAL;
}

ssize_t hw_protection_show(kobject *, kobj_attr *, char *buf)
{
    switch (hw_protection_action) {
    case HWPROT_ACT_SHUTDOWN: return sysfs_emit(buf, "shutdown\n");
    case HWPROT_ACT_REBOOT: return sysfs_emit(buf, "reboot\n");
    default: return sysfs_emit(buf, "undefined\n");
    }
}

ssize_t hw_protection_store(kobject *, kobj_attr *, const char *buf, size_t count)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    enum hw_protection_action action = hw_protection_action_parse(buf);
    if (action == HWPROT_ACT_DEFAULT)
        return -EINVAL;
    hw_protection_action = action;
    return ssize_t(count);
}

static kobj_attr reboot_mode_attr = {{"mode", 0644}, reboot_mode_show, reboot_mode_store};
static kobj_attr hw_protection_attr = {{"hw_protection", 0644}, hw_protection_show, hw_protection_store};

static sysfs_attribute *reboot_attrs[] = {&hw_protection_attr.attr, &reboot_mode_attr.attr, nullptr};
static const attribute_group reboot_attr_group = {.attrs = reboot_attrs};

constinit kobject *reboot_kobj = nullptr;

// ---- sysctls ------------------------------------------------------------------------------------

const ctl_table kern_reboot_table[] = {
    {.procname = "poweroff_cmd", .data = poweroff_cmd, .maxlen = int(POWEROFF_CMD_LEN), .mode = 0644,
     .proc_handler = proc_dostring, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "ctrl-alt-del", .data = &C_A_D, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec,
     .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};
const unsigned int kern_reboot_table_size = sizeof(kern_reboot_table) / sizeof(kern_reboot_table[0]);

int reboot_ksysfs_init()
{
    reboot_kobj = kobject_create_and_add("reboot", kernel_kobj);
    if (!reboot_kobj)
        return -ENOMEM;
    int ret = sysfs_create_group(reboot_kobj, &reboot_attr_group);
    if (ret) {
        kobject_put(reboot_kobj);
        reboot_kobj = nullptr;
        return ret;
    }
    register_sysctl_init("kernel", kern_reboot_table);
    return 0;
}
late_initcall(reboot_ksysfs_init);

} // namespace vorel
