// The save slots of the processor set-up and idle code, and the power-saving controls.
#include <asm/cputable.h>
#include <asm/feature_fixups.h>
#include <asm/idle.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/sysctl.h>

namespace vorel {

extern "C" {
constinit u32 cpu_setup_save[8] = {};
constinit u32 nap_save_msscr0 = 0;
constinit u32 nap_save_hid1 = 0;
constinit u32 nap_low_speed = 0;
constinit int powersave_nap = 0;
// HID0 as the idle routine's last plain doze wrote it (0: no plain doze yet, or the last entry was not one).
constinit u32 ppc6xx_idle_hid0 = 0;
unsigned long _set_L2CR(unsigned long value);
unsigned long _get_L2CR();
unsigned long _set_L3CR(unsigned long value);
}

static int ppc_setup_l2cr(char *str)
{
    if (!cpu_has_feature(CPU_FTR_L2CR))
        return 1;
    unsigned long val = simple_strtoul(str, nullptr, 0);
    printk(KERN_INFO "l2cr set to %lx\n", val);
    _set_L2CR(0);
    _set_L2CR(0x00200000);
    while (_get_L2CR() & 0x1)
        ;
    _set_L2CR(val);
    return 1;
}
__setup("l2cr=", ppc_setup_l2cr);

static int ppc_setup_l3cr(char *str)
{
    if (!cpu_has_feature(CPU_FTR_L3CR))
        return 1;
    unsigned long val = simple_strtoul(str, nullptr, 0);
    printk(KERN_INFO "l3cr set to %lx\n", val);
    _set_L3CR(val);
    return 1;
}
__setup("l3cr=", ppc_setup_l3cr);

// Doze or nap in the idle loop when the processor can.
void setup_power_save()
{
    if (cpu_has_feature(CPU_FTR_CAN_DOZE) || cpu_has_feature(CPU_FTR_CAN_NAP))
        ppc_md.power_save = ppc6xx_idle;
}

static int powersave_off(char *)
{
    ppc_md.power_save = nullptr;
    return 1;
}
__setup("powersave=off", powersave_off);

// An interrupt woke the processor from ppc6xx_idle: return to the idle routine's caller, and
// put back what nap changed.  Returns regs, so that the exception entry, which reaches this
// by a tail call on its way to the handler, still has the register block in r3.
pt_regs *power_save_ppc32_restore(pt_regs *regs)
{
    regs->nip = regs->link;
    if (!(mfspr<SPRN_HID0>() & HID0_NAP))
        return regs;
    if (cpu_has_feature(CPU_FTR_NAP_DISABLE_L2_PR))
        mtspr<1014>(nap_save_msscr0);
    if (cpu_has_feature(CPU_FTR_DUAL_PLL_750FX))
        mtspr<SPRN_HID1>(nap_save_hid1);
    return regs;
}

// Nap allowed in idle, as the "kernel" directory's "powersave-nap".
static const ctl_table powersave_nap_ctl_table[] = {
    {.procname = "powersave-nap", .data = &powersave_nap, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};

static int register_powersave_nap_sysctl()
{
    register_sysctl("kernel", powersave_nap_ctl_table);
    return 0;
}
device_initcall(register_powersave_nap_sysctl);

} // namespace vorel
