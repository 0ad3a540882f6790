// Barriers in the hosted build: one thread, so compiler barriers order everything the kernel
// can observe (device models are reached by calls).
#pragma once

#include <vorel/compiler.h>

#define mb() barrier()
#define rmb() barrier()
#define wmb() barrier()
#define eieio() barrier()
#define isync() barrier()
#define smp_mb() barrier()
#define smp_rmb() barrier()
#define smp_wmb() barrier()
