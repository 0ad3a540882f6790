// start_kernel at this stage of the system: the steps whose services exist, the banner, and
// the halt (the rest of the start-up sequence is not built yet).
#include <asm/irqflags.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/cmdline.h>
#include <vorel/errno.h>
#include <vorel/reboot.h>
#include <vorel/string.h>

namespace vorel {

// The first process and its arguments (the normal option pass fills them).
constexpr unsigned MAX_INIT_ARGS = 32;
constinit const char *init_argv[MAX_INIT_ARGS + 2] = {"init"};
constinit const char *init_envp[MAX_INIT_ARGS + 2] = {"HOME=/", "TERM=vorel"};
constinit char *init_command = nullptr;
constinit const char *rdinit_command = "/init";
constinit bool rdinit_given = false;
constinit bool reset_devices = false;
constexpr size_t NODENAME_LEN = 64;
constinit char init_nodename[NODENAME_LEN + 1] = "(none)";

static int init_setup(char *str)
{
    init_command = str;
    for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
        init_argv[i] = nullptr;
    return 1;
}
__setup("init=", init_setup);

static int rdinit_setup(char *str)
{
    rdinit_command = str;
    rdinit_given = true;
    for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
        init_argv[i] = nullptr;
    return 1;
}
__setup("rdinit=", rdinit_setup);

static int set_reset_devices(char *)
{
    reset_devices = true;
    return 1;
}
__setup("reset_devices", set_reset_devices);

static int warn_bootconfig(char *)
{
    printk(KERN_WARNING "WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
    return 0;
}
early_param("bootconfig", warn_bootconfig);

static int loglevel(char *str)
{
    int newlevel;
    if (get_option(&str, &newlevel)) {
        console_level = newlevel;
        return 0;
    }
    return -EINVAL;
}
early_param("loglevel", loglevel);

static int quiet_kernel(char *)
{
    console_level = CONSOLE_LOGLEVEL_QUIET;
    return 0;
}
early_param("quiet", quiet_kernel);

static int debug_kernel(char *)
{
    console_level = CONSOLE_LOGLEVEL_DEBUG;
    return 0;
}
early_param("debug", debug_kernel);

static int early_hostname(char *arg)
{
    if (!arg)
        return 0;
    if (strscpy(init_nodename, arg) < 0)
        printk(KERN_WARNING "hostname parameter exceeds %zd characters and will be truncated", NODENAME_LEN);
    return 0;
}
early_param("hostname", early_hostname);

const char vorel_banner[] = "Vorel version 0.1.0 (vorel@wiisim) (" __VERSION__ ") #1\n";

extern "C" [[noreturn]] void start_kernel()
{
    local_irq_disable();
    printk(KERN_NOTICE "%s", vorel_banner);
    printk(KERN_NOTICE "Kernel command line: %s\n", boot_cmdline);
    parse_early_param();
    machine_halt();
}

} // namespace vorel
