// Copies of small fixed-size records (up to 32 bytes): one string load and one string store
// of the record's bytes through r5..r12, where the compiler's copy moves each word with a load
// and a store.  For the records the signal paths copy whole on every signal (the information
// record, a handler's action).  The string forms take any alignment.
#pragma once

#include <vorel/compiler.h>

namespace vorel {

template <typename T> __always_inline void copy_record(T *to, const T *from)
{
    static_assert(sizeof(T) <= 32 && sizeof(T) % 4 == 0);
    // The byte count field is 5 bits, 0 standing for 32; the addresses must not be r0 ("b").
    __asm__ __volatile__("lswi 5,%2,%3\n\tstswi 5,%1,%3"
                         : "=m"(*to)
                         : "b"(to), "b"(from), "n"(sizeof(T) & 31), "m"(*from)
                         : "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12");
}

} // namespace vorel
