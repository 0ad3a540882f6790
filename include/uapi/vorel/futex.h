// Fast user-space mutexes: the commands of the multiplexed futex call, the flag words of the
// newer calls, the wait-vector record, the robust-list records and the bits of a robust word.
#pragma once

#include <uapi/vorel/types.h>

// Commands of futex (the low bits of op).
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
#define FUTEX_LOCK_PI2 13
// Modifiers of op: the word is private to the process; timeouts on the real-time clock.
#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CLOCK_REALTIME 256
#define FUTEX_CMD_MASK (~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))
// Every bit of a wait or wake bitset.
#define FUTEX_BITSET_MATCH_ANY 0xffffffffu

// Flags of futex_waitv records, futex_wake and futex_wait: the word size (only 32 bits is
// accepted), a node word after the futex word, the node from the memory policy, private.
#define FUTEX2_SIZE_U8 0x00
#define FUTEX2_SIZE_U16 0x01
#define FUTEX2_SIZE_U32 0x02
#define FUTEX2_SIZE_U64 0x03
#define FUTEX2_NUMA 0x04
#define FUTEX2_MPOL 0x08
#define FUTEX2_PRIVATE FUTEX_PRIVATE_FLAG
#define FUTEX2_SIZE_MASK 0x03
// At most this many records in one futex_waitv.
#define FUTEX_WAITV_MAX 128

// One record of futex_waitv: the expected value, the word's address (low 32 bits used), the
// FUTEX2_ flags and a reserved word that must be 0.
struct futex_waitv {
    __u64 val;
    __u64 uaddr;
    __u32 flags;
    __u32 __reserved;
};

// The wake-op word: bit 31 makes oparg a shift count, bits 28-30 the operation, bits 24-27 the
// comparison of the old value with cmparg, then oparg and cmparg as signed 12-bit numbers.
#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
#define FUTEX_OP_OPARG_SHIFT 8
#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5
#define FUTEX_OP(op, oparg, cmp, cmparg)                                                           \
    ((((op) & 0xf) << 28) | (((cmp) & 0xf) << 24) | (((oparg) & 0xfff) << 12) | ((cmparg) & 0xfff))

// A robust futex word: the owner's thread id, the owner-died bit, the waiters bit.
#define FUTEX_TID_MASK 0x3fffffffu
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_WAITERS 0x80000000u

// A robust-list entry begins with the pointer to the next (bit 0 marks a PI futex); the head,
// registered per thread, adds the offset from an entry to its futex word and the entry being
// taken or released.
struct robust_list {
    struct robust_list *next;
};
struct robust_list_head {
    struct robust_list list;
    __s32 futex_offset;
    struct robust_list *list_op_pending;
};
// A walk of a robust list stops after this many entries.
#define ROBUST_LIST_LIMIT 2048

#ifdef __cplusplus
static_assert(sizeof(struct futex_waitv) == 24);
#endif
