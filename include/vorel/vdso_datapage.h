// The layout of the vDSO data pages, shared by the kernel code that writes them and the vDSO
// code that reads them in user space.  Fields are in the processor's byte order.  The time data
// page is written at every publication of the timekeeper (kernel/time/vsyscall.cpp); a reader
// takes a clock data record's sequence count, retries while it is odd, reads, and retries when
// the count changed meanwhile.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr unsigned VDSO_SYSCALL_WORDS = 15; // 472 system-call numbers, one bit each

// The architecture data page: the time-base frequency (written by time_init) and the map of
// implemented system calls (bit 0x80000000 >> (n mod 32) of word n / 32 for call n).
struct vdso_arch_data {
    u64 tb_ticks_per_sec;
    u32 syscall_map[VDSO_SYSCALL_WORDS];
};
static_assert(__builtin_offsetof(vdso_arch_data, tb_ticks_per_sec) == 0);
static_assert(__builtin_offsetof(vdso_arch_data, syscall_map) == 8);
static_assert(sizeof(vdso_arch_data) <= 4096);

// The random-number data page: the generator's generation (changes when it reseeds) and its
// ready flag.
struct vdso_rng_data {
    u64 generation;
    u8 is_ready;
};
static_assert(__builtin_offsetof(vdso_rng_data, generation) == 0);
static_assert(__builtin_offsetof(vdso_rng_data, is_ready) == 8);

// The per-thread state of the vDSO's random generator (opaque to its callers): the batch of
// output not yet handed out, the ChaCha20 key, the generation the key belongs to, the batch
// position and the in-use flag.
struct vgetrandom_state {
    u8 batch[96];
    u32 key[8];
    u64 generation;
    u8 pos;
    u8 in_use;
    u8 pad[6];
};
static_assert(sizeof(vgetrandom_state) == 144);
static_assert(__builtin_offsetof(vgetrandom_state, key) == 96);
static_assert(__builtin_offsetof(vgetrandom_state, generation) == 128);
static_assert(__builtin_offsetof(vgetrandom_state, pos) == 136);
static_assert(__builtin_offsetof(vgetrandom_state, in_use) == 137);

// What a query of the vDSO's random generator fills: how to allocate the states.
struct vgetrandom_opaque_params {
    u32 size_of_opaque_state;
    u32 mmap_prot;
    u32 mmap_flags;
    u32 reserved[13];
};
constexpr u32 VGETRANDOM_MMAP_PROT = 3;     // read and write
constexpr u32 VGETRANDOM_MMAP_FLAGS = 0x28; // private, anonymous

// The four data pages as the vDSO sees them, below its image: the time page, the time
// namespace's second page, the random page and the architecture page.
constexpr unsigned VDSO_NR_PAGES = 4;
constexpr unsigned VDSO_TIME_PAGE_NR = 0, VDSO_TIMENS_PAGE_NR = 1, VDSO_RNG_PAGE_NR = 2, VDSO_ARCH_PAGE_NR = 3;

// The kernel's copies of the architecture and random pages.
extern vdso_arch_data *vdso_arch_page;
extern vdso_rng_data *vdso_rng_page;

// Base times of the clocks, indexed by clock id.
struct vdso_timestamp {
    u64 sec;
    u64 nsec;
};

constexpr unsigned VDSO_BASES = 12; // clock ids 0 to 11
constexpr unsigned CS_HRES_COARSE = 0; // the record of the high-resolution and coarse clocks
constexpr unsigned CS_RAW = 1;         // the record of the raw clock
constexpr unsigned CS_BASES = 2;
constexpr unsigned VDSO_AUX_RECORDS = 8;
// The clock mode of a time namespace's page: the offsets are in the base times, the real data
// in the normal page.
constexpr u32 VDSO_CLOCKMODE_TIMENS = 0x7fffffff;

struct vdso_clock {
    u32 seq;
    u32 clock_mode;
    u64 cycle_last;
    u64 mask;
    u32 mult;
    u32 shift;
    vdso_timestamp basetime[VDSO_BASES];
};
static_assert(sizeof(vdso_clock) == 224);

struct vdso_time_data {
    vdso_clock clock_data[CS_BASES];
    vdso_clock aux_clock_data[VDSO_AUX_RECORDS]; // not written in this build
    s32 tz_minuteswest;
    s32 tz_dsttime;
    u32 hrtimer_res;
};
static_assert(__builtin_offsetof(vdso_time_data, clock_data) == 0);
static_assert(__builtin_offsetof(vdso_time_data, clock_data) + sizeof(vdso_clock) == 224);
static_assert(__builtin_offsetof(vdso_time_data, aux_clock_data) == 448);
static_assert(__builtin_offsetof(vdso_time_data, tz_minuteswest) == 2240);
static_assert(__builtin_offsetof(vdso_time_data, tz_dsttime) == 2244);
static_assert(__builtin_offsetof(vdso_time_data, hrtimer_res) == 2248);

constexpr unsigned VDSO_DATA_PAGE_SIZE = 4096;
static_assert(sizeof(vdso_time_data) <= VDSO_DATA_PAGE_SIZE);

// The kernel's copy of the time page: in the boot data until vdso_setup_data_pages moves the
// pages to an allocation of their own.
extern vdso_time_data *vdso_time_page;
inline vdso_time_data *vdso_k_time_data() { return vdso_time_page; }

// Start-up: the data pages' own allocation (copying what the boot wrote), and the image's
// system-call map, feature fix-ups and page list.
void vdso_setup_data_pages();
int vdso_init();

struct timekeeper;
// The publication of the timekeeper (under its lock), and of the time zone.
void update_vsyscall(timekeeper *tk);
// (The tick's advance updates the page in line: kernel/time/vsyscall_update.h.)
void update_vsyscall_tz();
// Brackets a change of the page outside a publication: the timekeeper lock with interrupts
// off, and both sequence counts odd.
unsigned long vdso_update_begin();
void vdso_update_end(unsigned long flags);

} // namespace vorel
