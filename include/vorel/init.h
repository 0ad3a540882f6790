// The boot-option table and the boot command line.  Options register with early_param (handled
// by the early pass, before memory is sized) or __setup (handled by the normal boot pass); the
// records land in the section "boot_options", whose bounds the linker provides.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

constexpr size_t COMMAND_LINE_SIZE = 2048;

struct boot_option_entry {
    const char *str;
    int (*setup_func)(char *val); // early options: non-zero means malformed
    int early;
};

extern "C" __attribute__((weak)) const boot_option_entry __start_boot_options[], __stop_boot_options[];

// The command line from the device tree's "bootargs".
extern char boot_cmdline[COMMAND_LINE_SIZE];

void parse_early_param();
void parse_early_options(char *cmdline);

} // namespace vorel

#define __setup_param(str, unique_id, fn, early)                                                   \
    static const ::vorel::boot_option_entry __setup_##unique_id __used                             \
        __section("boot_options") __aligned(4) = {str, fn, early}
#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)
