// Processor barriers on the 750CL (one processor: smp_ barriers are compiler barriers).
#pragma once

#include <vorel/compiler.h>

#define mb() __asm__ __volatile__("sync" ::: "memory")
#define rmb() __asm__ __volatile__("sync" ::: "memory")
#define wmb() __asm__ __volatile__("sync" ::: "memory")
#define eieio() __asm__ __volatile__("eieio" ::: "memory")
#define isync() __asm__ __volatile__("isync" ::: "memory")
#define smp_mb() barrier()
#define smp_rmb() barrier()
#define smp_wmb() barrier()
