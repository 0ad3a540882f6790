// The test harness side of a hosted kernel: running code in kernel context and learning how
// the run ended.
//
// hosted_run starts fn(arg) as a kernel thread on its own stack, switches to it from the
// test, and returns when the run ends: the function returned, the machine halted, restarted,
// powered off, panicked or jumped into a loaded kernel image (the platform's last step calls hosted_machine_end), or the system
// became quiescent (idle with no interrupt and no event left to wait for).  hosted_boot does
// the same after taking the memory map from a device tree, for a boot entry such as the
// kernel's start routine.
#pragma once

namespace vorel {

enum class hosted_status { returned, halt, restart, power_off, panic, quiescent, started, kexec };

const char *hosted_status_name(hosted_status s);

hosted_status hosted_run(void (*fn)(void *), void *arg);
hosted_status hosted_boot(const void *fdt, void (*entry)(void *), void *arg);

// The machine's final step (halt, restart, power-off, panic) and idle with nothing left to
// happen end the run: control returns to the test that started it with the status.  Outside
// hosted_run (light mode) they stop the test with a diagnostic.
[[noreturn]] void hosted_machine_end(hosted_status s);

// Restarts recorded instead of ending the run, for tests of what asks for a restart: while on,
// the machine's final restart step counts the restart and parks the task that took it (a
// restarting console runs nothing more of it) with interrupts on, and the other tasks go on.
// The restart must come from a task that may sleep (a kernel thread, a worker).
void hosted_record_restarts(bool on);
unsigned hosted_restarts_recorded();

// The hosted machine's record (arch/hosted/kernel/reboot.cpp): chosen by every tree that no
// console record fits.
struct machine_desc_ops;
extern const machine_desc_ops machine_desc_hosted;

// Boots the hosted kernel as the console's entry path does before start_kernel (boot memory
// from the RAM map, the command line, the early option pass), then runs start_kernel until its
// built steps are done: the result is hosted_status::started, and the allocators, the log and
// the options are up for the test to use.  The test then goes on as the task that ran the
// start-up (the scheduler's boot task, so schedule and the preemption points act on it).  The
// kernel starts once per process (each CTest test is a process of its own).
hosted_status hosted_start_kernel(const char *cmdline);
// Whether start_kernel has run in this process (RAM then holds the kernel's state, which the
// reset between tests keeps).
bool hosted_kernel_is_started();

} // namespace vorel
