// The system-call table: one handler per number, in number order, from the entries that
// scripts/syscalltbl makes out of syscalls.list at build time (syscall_table.inc).
//   SYSCALL(nr, name)      the handler sys_<name> when <vorel/syscalls.h> declares one,
//                          sys_ni_syscall when it does not
//   SYSCALL_STUB(nr, name) sys_<name>, a handler that only returns -ENOSYS
//   SYSCALL_UNASSIGNED(nr) sys_ni_syscall
// The choice for a named entry is made by name lookup: every named entry has a constant of the
// same name holding sys_ni_syscall's address, in a namespace outside vorel that the table's
// scope brings in with a using-directive.  Its names count as members of the global namespace
// there, so the lookup of sys_<name> from the table finds a handler declared in namespace vorel
// first and reaches the constant only when there is none.  Included once, by syscall.cpp.
#pragma once

#include <vorel/syscalls.h>

namespace vorel_syscall_fallback {
#define SYSCALL(nr, name) constexpr ::vorel::syscall_fn sys_##name = &::vorel::sys_ni_syscall;
#define SYSCALL_STUB(nr, name)
#define SYSCALL_UNASSIGNED(nr)
#include "syscall_table.inc"
#undef SYSCALL
#undef SYSCALL_STUB
#undef SYSCALL_UNASSIGNED
} // namespace vorel_syscall_fallback

namespace vorel {
namespace {

using namespace ::vorel_syscall_fallback;

// The generator checked that the entries come in number order, one per number.
constexpr syscall_fn sys_call_table[] = {
#define SYSCALL(nr, name) sys_##name,
#define SYSCALL_STUB(nr, name) &sys_##name,
#define SYSCALL_UNASSIGNED(nr) &sys_ni_syscall,
#include "syscall_table.inc"
#undef SYSCALL
#undef SYSCALL_STUB
#undef SYSCALL_UNASSIGNED
};
static_assert(sizeof(sys_call_table) / sizeof(sys_call_table[0]) == NR_syscalls);

} // namespace
} // namespace vorel
