// Register numbers and bit values of the 750CL, shared by the console build and the hosted
// layer's register-file model.
#pragma once

#include <vorel/types.h>

namespace vorel {

// Machine state register.
constexpr u32 MSR_LE = 0x1;
constexpr u32 MSR_RI = 0x2;
constexpr u32 MSR_DR = 0x10;
constexpr u32 MSR_IR = 0x20;
constexpr u32 MSR_IP = 0x40;
constexpr u32 MSR_FE1 = 0x100;
constexpr u32 MSR_BE = 0x200;
constexpr u32 MSR_SE = 0x400;
constexpr u32 MSR_FE0 = 0x800;
constexpr u32 MSR_ME = 0x1000;
constexpr u32 MSR_FP = 0x2000;
constexpr u32 MSR_PR = 0x4000;
constexpr u32 MSR_EE = 0x8000;
constexpr u32 MSR_POW = 0x40000;
constexpr u32 MSR_VSX = 0x800000;
constexpr u32 MSR_VEC = 0x2000000;
constexpr u32 MSR_KERNEL = MSR_ME | MSR_IR | MSR_DR | MSR_RI; // 0x1032
constexpr u32 MSR_USER = MSR_KERNEL | MSR_PR | MSR_EE;       // 0xd032

// Special-purpose register numbers.
constexpr u32 SPRN_XER = 1;
constexpr u32 SPRN_LR = 8;
constexpr u32 SPRN_CTR = 9;
constexpr u32 SPRN_DSISR = 18;
constexpr u32 SPRN_DAR = 19;
constexpr u32 SPRN_DEC = 22;
constexpr u32 SPRN_SDR1 = 25;
constexpr u32 SPRN_SRR0 = 26;
constexpr u32 SPRN_SRR1 = 27;
constexpr u32 SPRN_SPRG0 = 272;
constexpr u32 SPRN_SPRG1 = 273;
constexpr u32 SPRN_SPRG2 = 274;
constexpr u32 SPRN_SPRG3 = 275;
constexpr u32 SPRN_TBRL = 268; // time base, read (mftb)
constexpr u32 SPRN_TBRU = 269;
constexpr u32 SPRN_TBWL = 284; // time base, write (mtspr)
constexpr u32 SPRN_TBWU = 285;
constexpr u32 SPRN_PVR = 287;
constexpr u32 SPRN_IBAT0U = 528; // IBATnU = 528 + 2n, IBATnL = 529 + 2n
constexpr u32 SPRN_DBAT0U = 536;
constexpr u32 SPRN_IBAT4U = 560;
constexpr u32 SPRN_DBAT4U = 568;
constexpr u32 SPRN_GQR0 = 912; // GQR0-GQR7: 912-919
constexpr u32 SPRN_HID2 = 920;
constexpr u32 SPRN_WPAR = 921;
constexpr u32 SPRN_DMAU = 922;
constexpr u32 SPRN_DMAL = 923;
constexpr u32 SPRN_UMMCR0 = 936;
constexpr u32 SPRN_MMCR0 = 952;
constexpr u32 SPRN_PMC1 = 953;
constexpr u32 SPRN_PMC2 = 954;
constexpr u32 SPRN_SIA = 955;
constexpr u32 SPRN_MMCR1 = 956;
constexpr u32 SPRN_PMC3 = 957;
constexpr u32 SPRN_PMC4 = 958;
constexpr u32 SPRN_HID0 = 1008;
constexpr u32 SPRN_HID1 = 1009;
constexpr u32 SPRN_IABR = 1010;
constexpr u32 SPRN_HID4 = 1011;
constexpr u32 SPRN_DABR = 1013;
constexpr u32 SPRN_L2CR = 1017;
constexpr u32 SPRN_ICTC = 1019;
constexpr u32 SPRN_THRM1 = 1020;
constexpr u32 SPRN_THRM2 = 1021;
constexpr u32 SPRN_THRM3 = 1022;

// HID0 bits.
constexpr u32 HID0_ICE = 0x8000;
constexpr u32 HID0_DCE = 0x4000;
constexpr u32 HID0_ICFI = 0x800;
constexpr u32 HID0_DCFI = 0x400;
constexpr u32 HID0_DOZE = 0x800000;
constexpr u32 HID0_NAP = 0x400000;
constexpr u32 HID0_SLEEP = 0x200000;
constexpr u32 HID0_DPM = 0x100000;

// Segment-register fields.
constexpr u32 SR_KS = 0x40000000;
constexpr u32 SR_KP = 0x20000000;
constexpr u32 SR_N = 0x10000000;
constexpr u32 SR_VSID = 0x00ffffff;

// The decrementer counts down at the time-base rate; the largest value one-shot events use.
constexpr u32 DEC_MAX = 0x7fffffff;

} // namespace vorel
