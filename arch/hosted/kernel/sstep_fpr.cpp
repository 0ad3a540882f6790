// The floating-point registers by number for emulated FP loads and stores, over the register
// file (the console does them in assembly): as there, touching them needs MSR[FP], which the
// routines turn on for the access.
#include <asm/reg.h>
#include <asm/sstep.h>
#include <hosted/cpu.h>

namespace vorel {

namespace {

struct fp_on {
    u32 msr = hosted_cpu.msr;
    fp_on() { hosted_cpu.msr |= MSR_FP; }
    ~fp_on() { hosted_cpu.msr = msr; }
};

} // namespace

void get_fpr(int n, u64 *p)
{
    fp_on on;
    *p = hosted_cpu.fpr[n];
}

void put_fpr(int n, const u64 *p)
{
    fp_on on;
    hosted_cpu.fpr[n] = *p;
}

void put_fpr_single(int n, const u64 *p)
{
    fp_on on;
    hosted_cpu.fpr[n] = *p;
    hosted_cpu.ps1[n] = *p;
}

} // namespace vorel
