// Static calls on the console: a call goes through the key's current target, an ordinary
// indirect call.  The image has no trampolines or patched sites (static_call_update changes
// the key, and the transform has no code to rewrite).
#pragma once

#include <vorel/compiler.h>

#define ARCH_DECLARE_STATIC_CALL_TRAMP(name)
#define ARCH_DEFINE_STATIC_CALL_TRAMP(name, func)
#define STATIC_CALL_TRAMP_ADDR(name) (static_cast<void *>(nullptr))

#define static_call(name) (*reinterpret_cast<STATIC_CALL_TYPE(name) *>(READ_ONCE(STATIC_CALL_KEY(name).func)))
