// The hosted layer's trap delivery (arch/hosted/kernel/trap.cpp).
#pragma once

#include <vorel/bug.h>

namespace vorel {

// Returns true when it handled the trap and the site may continue (never for a bug site).
using hosted_trap_handler_t = bool (*)(unsigned long addr, const bug_entry *bug);
extern hosted_trap_handler_t hosted_trap_handler;

} // namespace vorel
