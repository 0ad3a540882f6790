// Services of the kernel log, core services and the slab allocator that boot memory calls.
// They are declared here, with the kernel's interfaces, until their own headers exist.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

// Kernel log: a leading "\001" and a level character select the level.
__printf(1, 2) int _printk(const char *fmt, ...);
// True when the shared log rate limit allows another message from func.
int __printk_ratelimit(const char *func);
[[noreturn]] __printf(1, 2) void panic(const char *fmt, ...);
void dump_stack();

// Slab allocator.
using gfp_t = unsigned int;
constexpr gfp_t GFP_KERNEL = 0xcc0;
constexpr gfp_t GFP_NOWAIT_ZERO = 0x2900; // GFP_NOWAIT | __GFP_ZERO
bool slab_is_available();
void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *ptr);

// Kernel core in mirrored memory ("kernelcore=mirror").
extern bool mirrored_kernelcore;

} // namespace vorel

#define MB_LOG_ERR "\001" "3"
#define MB_LOG_WARNING "\001" "4"
#define MB_LOG_INFO "\001" "6"
