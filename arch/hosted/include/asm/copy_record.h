// Copies of small fixed-size records (the console's are string moves): a plain copy here.
#pragma once

#include <vorel/compiler.h>

namespace vorel {

template <typename T> __always_inline void copy_record(T *to, const T *from)
{
    static_assert(sizeof(T) <= 32 && sizeof(T) % 4 == 0);
    *to = *from;
}

} // namespace vorel
