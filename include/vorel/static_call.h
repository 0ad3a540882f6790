// Static calls (see static_call_types.h).
//   DEFINE_STATIC_CALL(name, func);          a key and its trampoline, initially calling func
//   DECLARE_STATIC_CALL(name, func);         the same for other files
//   static_call(name)(args...);              a call site
//   static_call_update(name, new_func);      retargets the trampoline and every site
#pragma once

#include <vorel/static_call_types.h>

#define STATIC_CALL_KEY(name) __SCK__##name
#define STATIC_CALL_TRAMP(name) __SCT__##name
#define STATIC_CALL_TYPE(name) __SCtype__##name

#include <asm/static_call.h>

#define DECLARE_STATIC_CALL(name, func)                                                            \
    using STATIC_CALL_TYPE(name) = decltype(func);                                                 \
    extern ::vorel::static_call_key STATIC_CALL_KEY(name);                                         \
    ARCH_DECLARE_STATIC_CALL_TRAMP(name)

#define DEFINE_STATIC_CALL(name, func)                                                             \
    DECLARE_STATIC_CALL(name, func);                                                               \
    ::vorel::static_call_key STATIC_CALL_KEY(name) = {reinterpret_cast<void *>(&func), 0};         \
    ARCH_DEFINE_STATIC_CALL_TRAMP(name, func)

#define static_call_update(name, func)                                                             \
    ({                                                                                             \
        STATIC_CALL_TYPE(name) *__F = (func);                                                      \
        ::vorel::__static_call_update(&STATIC_CALL_KEY(name), STATIC_CALL_TRAMP_ADDR(name),        \
                                      reinterpret_cast<void *>(__F));                              \
    })

#define static_call_query(name) (reinterpret_cast<STATIC_CALL_TYPE(name) *>(READ_ONCE(STATIC_CALL_KEY(name).func)))
