// Non-local jump.  The buffer holds 23 words: return address, stack pointer, the current-task
// register (r2), condition register, then r13-r31.  longjmp restores condition fields 2-4 only
// (the others are volatile across calls) and makes setjmp return value, or 1 for 0.
#pragma once

namespace vorel {

constexpr int JMP_BUF_LEN = 23;
using jmp_buf = long[JMP_BUF_LEN];

__attribute__((returns_twice)) int setjmp(jmp_buf buf);
__attribute__((noreturn)) void longjmp(jmp_buf buf, int value);

} // namespace vorel
