// The test harness side of a hosted kernel: how a run ends and what the test learns.
#pragma once

namespace vorel {

enum class hosted_status { halt, restart, power_off, panic, quiescent };

const char *hosted_status_name(hosted_status s);

// The machine's final step (halt, restart, power-off, panic) and idle with nothing left to
// happen end the run: control returns to the test that started it with the status.
[[noreturn]] void hosted_machine_end(hosted_status s);

} // namespace vorel
