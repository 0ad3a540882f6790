// The early-option pass: before memory is sized, every early boot option on the command line
// is handed to its handler.  It runs once, on a copy of the command line, and accepts every
// argument (the normal pass reports the unknown ones later).
#include <vorel/init.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

static char early_cmdline_copy[COMMAND_LINE_SIZE];
static bool early_params_done;

// Every early entry whose text names the argument gets its value; all matches are called.
static int do_early_param(char *param, char *val, const char *doing, void *arg)
{
    for (const boot_option_entry *p = __start_boot_options; p < __stop_boot_options; p++) {
        if (p->early && parameq(param, p->str) && p->setup_func(val) != 0)
            pr_warn("Malformed early option '%s'\n", param);
    }
    return 0;
}

void parse_early_options(char *cmdline)
{
    parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

void parse_early_param()
{
    if (early_params_done)
        return;
    strscpy(early_cmdline_copy, boot_cmdline);
    parse_early_options(early_cmdline_copy);
    early_params_done = true;
}

} // namespace vorel
