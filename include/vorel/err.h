// Error pointers: an error number encoded in the last 4095 addresses of the address space.
#pragma once

#include <vorel/compiler.h>
#include <vorel/errno.h>
#include <vorel/types.h>

namespace vorel {

constexpr bool IS_ERR_VALUE(unsigned long x) { return x >= static_cast<unsigned long>(-MAX_ERRNO); }

template <typename T = void> inline T *ERR_PTR(long error)
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(error));
}
inline long PTR_ERR(const void *ptr) { return static_cast<long>(reinterpret_cast<uintptr_t>(ptr)); }
inline bool IS_ERR(const void *ptr) { return unlikely(IS_ERR_VALUE(reinterpret_cast<uintptr_t>(ptr))); }
inline bool IS_ERR_OR_NULL(const void *ptr) { return unlikely(!ptr) || IS_ERR(ptr); }
template <typename T> inline T *ERR_CAST(const void *ptr) { return reinterpret_cast<T *>(const_cast<void *>(ptr)); }
inline int PTR_ERR_OR_ZERO(const void *ptr) { return IS_ERR(ptr) ? static_cast<int>(PTR_ERR(ptr)) : 0; }

} // namespace vorel
