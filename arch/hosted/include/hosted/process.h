// Process set-up of a hosted kernel program (host/process.cpp).
#pragma once

namespace vorel {

// Called first in main: makes the kernel's address window available at the console's
// addresses (re-executing the program under a legacy address layout when the host's libraries
// sit in it), maps RAM and prepares the light-mode kernel context.
void hosted_process_start(int argc, char **argv);

// Returns the processor, the clock and the light-mode context to their start state.
void hosted_test_reset();

} // namespace vorel
