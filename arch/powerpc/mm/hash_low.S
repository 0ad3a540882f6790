/* The hash-table fast path: hash_page loads a hash-table entry from the kernel's page tables
   when the processor finds none (called by the 0x300 and 0x400 vectors in real mode), and
   create_hpte searches, inserts or replaces one entry.  The table's address and size are
   patched into the instructions at boot (MMU_init_hw_patch): the high half of the table's
   physical address, the mask-begin field that keeps the group-number bits a table of this
   size has, and the mask of the group-number bits above the low ten.  flush_hash_group gives
   the flush path the same group look-up. */
#include <asm/ppc_asm.h>
#include <asm/asm_offsets.h>
#include <asm/feature_fixups.h>

#define PATCH_SITE(lbl, name)                                                                      \
    .pushsection .rodata.patch_sites, "a";                                                         \
    .balign 4;                                                                                     \
    .globl name;                                                                                   \
    name: .long lbl - name;                                                                        \
    .popsection

#define tophys(rd, rs) addis rd, rs, -KERNELBASE@h

/* hash_page (translation and interrupts off): r3 = the PTE bits the access needs, r4 = the
   address, r9 = SRR1, r10 = the current processor record (physical).  Usable: r0, r3-r6, r8,
   r9 and CR (the vector saved them); r7, r11, r12 and r13-r31 are the interrupted context's.
   On success it goes on to fast_hash_page_return; otherwise it returns to its caller.

   A user instruction fetch needs present and execute or read: without per-page no-execute a
   readable user mapping is executable (the page-fault path accepts such fetches), so demanding
   execute would make the fault repeat for ever.  Kernel fetches need execute. */
_GLOBAL(hash_page)
    lis     r5, USER_ADDR_LIMIT@h
    cmplw   r4, r5
    bge     1f
    lwz     r5, THREAD_PGDIR(r10)           /* user address: the task's directory */
2:  cmpwi   r5, 0
    beqlr
    tophys(r5, r5)
    rlwinm  r8, r4, 12, 20, 29              /* directory index * 4 */
    lwzx    r8, r5, r8
    rlwinm. r8, r8, 0, 0, 19                /* the PTE page, physical */
    beqlr
    rlwimi  r8, r4, 22, 20, 29              /* + PTE index * 4 */
3:  lwarx   r6, 0, r8
    andc.   r5, r3, r6                      /* required bits missing */
    beq+    4f
    cmpwi   r5, PTE_EXEC                    /* only execute missing: a user fetch may read */
    bnelr
    andi.   r0, r9, MSR_PR_ASM
    beqlr
    andi.   r0, r6, PTE_READ
    beqlr
4:  ori     r5, r6, PTE_ACCESSED | PTE_HASHPTE
    rlwinm  r0, r3, 32 - 3, 24, 24          /* a store (0x400) also sets dirty (0x080) */
    or      r5, r5, r0
    stwcx.  r5, 0, r8
    bne-    3b
    mfsrin  r3, r4
    rlwinm  r3, r3, 0, 8, 31                /* VSID */
    bl      create_hpte
    b       fast_hash_page_return
    /* A kernel address (out of line: user faults are the usual case). */
1:  andi.   r0, r9, MSR_PR_ASM              /* a user access to a kernel address: fail */
    bnelr
    lis     r5, swapper_pg_dir@ha
    addi    r5, r5, swapper_pg_dir@l
    b       2b
_END(hash_page)

/* create_hpte(vsid r3, ea r4, pte r5, old pte r6): clobbers r0, r3, r5, r6, r8, r9, CR and
   CTR only (the fast path's save set).
   Second word: the PTE without its low two bits and the software bits 0xe04 (and coherence
   unless the processor needs it); user pages get PP 3, or 1 when writable and dirty; kernel
   pages PP 0.  First word: valid | VSID << 7 | API.  An old entry (hashpte set in the old PTE)
   is looked for in both groups and only its second word is rewritten; otherwise the first
   free entry of the primary group, then of the secondary group (H set), takes it; with both
   full, entry next_slot of the primary group is replaced (next_slot advancing 1, 2, ... 7, 0). */
/* Until the boot patches in the final table, the immediates describe the early one (256 KiB,
   4096 groups), which SDR1 points at then. */
#define EARLY_HASH_HI (early_hash - KERNELBASE)@h
#define EARLY_HASH_MASK_HI 3
#define EARLY_HASH_MB 14

/* \grp = the group of hash \hash (19 bits; r0 is clobbered): the table's high half, the
   group-number bits above the low ten, then the low bits the table's size has, each an
   instruction patched at boot. */
.macro GROUP_OF grp, hash, site_hi, site_mask, site_mb
0:  lis     \grp, EARLY_HASH_HI
    PATCH_SITE(0b, \site_hi)
    srwi    r0, \hash, 10
0:  andi.   r0, r0, EARLY_HASH_MASK_HI
    PATCH_SITE(0b, \site_mask)
    slwi    r0, r0, 16
    or      \grp, \grp, r0
0:  rlwimi  \grp, \hash, 6, EARLY_HASH_MB, 25
    PATCH_SITE(0b, \site_mb)
.endm

/* r6 = the entry of group \grp whose first word is r9 (cr0.eq), or the last one (cr0.ne). */
.macro FIND_IN_GROUP grp
    li      r0, 8
    mtctr   r0
    addi    r6, \grp, -8
1:  lwzu    r0, 8(r6)
    cmpw    r0, r9
    bdnzf   eq, 1b
.endm

/* r6 = the first entry of group \grp without the valid bit (cr0 not lt: valid is the sign
   bit), or the last one (cr0.lt). */
.macro FREE_IN_GROUP grp
    li      r0, 8
    mtctr   r0
    addi    r6, \grp, -8
1:  lwzu    r0, 8(r6)
    cmpwi   r0, 0
    bdnzt   lt, 1b
.endm

_GLOBAL(create_hpte)
    andi.   r0, r6, PTE_HASHPTE
    mcrf    cr1, cr0                        /* cr1.eq: no entry can exist */
    li      r0, 0xe07
    andc    r8, r5, r0
FTR_SECTION_BEGIN
    rlwinm  r8, r8, 0, 28, 26               /* without coherence (M) */
CPU_FTR_SECTION_END(CPU_FTR_NEED_COHERENT, 0)
    lis     r0, USER_ADDR_LIMIT@h
    cmplw   r4, r0
    bge     1f
    andi.   r0, r5, PTE_RW | PTE_DIRTY
    cmpwi   r0, PTE_RW | PTE_DIRTY
    li      r0, 3
    bne     2f
    li      r0, 1
2:  or      r8, r8, r0
1:  rlwinm  r9, r3, 7, 1, 24                /* VSID << 7 */
    rlwimi  r9, r4, 10, 26, 31              /* API: (ea >> 22) & 0x3f */
    oris    r9, r9, 0x8000                  /* valid */
    rlwinm  r5, r3, 0, 13, 31               /* primary hash: VSID & 0x7ffff ... */
    rlwinm  r0, r4, 20, 16, 31
    xor     r5, r5, r0                      /* ... ^ page index */
    GROUP_OF r3, r5, patch__hash_page_A0, patch__hash_page_B, patch__hash_page_A1
    beq     cr1, .Linsert
    /* An entry may exist: drop the translation, then look for it in both groups. */
    tlbie   r4
    sync
    FIND_IN_GROUP r3
    beq     .Lfound
    b       .Lsecondary
.Linsert:
    FREE_IN_GROUP r3
    bge     .Lstore
    /* The secondary group, wanted only once the primary one has failed (cr1.eq: on the
       insert path; r5 still holds the primary hash). */
.Lsecondary:
    not     r6, r5                          /* secondary hash */
    rlwinm  r6, r6, 0, 13, 31
    GROUP_OF r5, r6, patch__hash_page_A3, patch__hash_page_C, patch__hash_page_A2
    ori     r9, r9, 0x40                    /* H */
    beq     cr1, .Linsert_secondary
    FIND_IN_GROUP r5
    beq     .Lfound
    rlwinm  r9, r9, 0, 26, 24               /* not found: back to the primary form */
    FREE_IN_GROUP r3
    bge     .Lstore
    ori     r9, r9, 0x40
.Linsert_secondary:
    FREE_IN_GROUP r5
    bge     .Lstore
    /* Both groups are full: replace the next primary entry in turn. */
    rlwinm  r9, r9, 0, 26, 24
    lis     r6, (next_slot - KERNELBASE)@ha
    lwz     r5, (next_slot - KERNELBASE)@l(r6) /* r5 (the secondary group) is free now */
    addi    r5, r5, 8
    andi.   r5, r5, 0x38
    stw     r5, (next_slot - KERNELBASE)@l(r6)
    add     r6, r3, r5
.Lstore:
    stw     r9, 0(r6)
    stw     r8, 4(r6)
    sync
    blr
.Lfound:
    stw     r8, 4(r6)
    sync
    blr
_END(create_hpte)

/* The entry is in the table: back to the access with every register as the vector found it
   (r10 = the processor record, physical; the interrupted r10 in SPRG2, CR in r11). */
_GLOBAL(fast_hash_page_return)
    lwz     r0, THREAD_HASH_CTR(r10)
    mtctr   r0
    lwz     r0, THREAD_HASH_LR(r10)
    mtlr    r0
    lwz     r0, THREAD_HASH_R0(r10)
    lwz     r3, THREAD_HASH_R3(r10)
    lwz     r4, THREAD_HASH_R4(r10)
    lwz     r5, THREAD_HASH_R5(r10)
    lwz     r6, THREAD_HASH_R6(r10)
    lwz     r8, THREAD_HASH_R8(r10)
    lwz     r9, THREAD_HASH_R9(r10)
    mtcrf   0xff, r11
    lwz     r11, THREAD_HASH_R11(r10)
    mfspr   r10, SPRN_SPRG2_ASM
    rfi
_END(fast_hash_page_return)

/* The early hash table: 256 KiB, aligned to its size, zero (boot-only). */
    .section .init.bss, "aw", @nobits
    .balign 0x40000
    .globl early_hash
early_hash:
    .space  0x40000

/* The replacement counter: the byte offset of the last replaced entry in its group. */
    .data
    .balign 4
    .globl next_slot
next_slot:
    .long 0
    .text

_GLOBAL(flush_hash_group)
    rlwinm  r6, r3, 0, 13, 31
    rlwinm  r7, r4, 20, 16, 31
    xor     r6, r6, r7
    cmpwi   r5, 0
    beq     3f
    not     r6, r6
    rlwinm  r6, r6, 0, 13, 31
3:  srwi    r9, r6, 10
1:  andi.   r9, r9, 0
    PATCH_SITE(1b, patch__flush_hash_B)
    slwi    r9, r9, 16
0:  lis     r3, 0
    PATCH_SITE(0b, patch__flush_hash_A0)
    or      r3, r3, r9
    cmpwi   r5, 0
    bne     2f
1:  rlwimi  r3, r6, 6, 0, 25
    PATCH_SITE(1b, patch__flush_hash_A1)
    blr
2:
1:  rlwimi  r3, r6, 6, 0, 25
    PATCH_SITE(1b, patch__flush_hash_A2)
    blr
_END(flush_hash_group)

/* add_hash_page(ctx r3, ea r4, pmd r5): preloads the hash-table entry of the PTE of ea in the
   PTE page whose physical address pmd holds, with interrupts and data translation off.  A PTE
   that already has the hash-table bit is left alone; otherwise the bit is set (load-reserve,
   store-conditional) and create_hpte makes the entry for the VSID of ea's segment in context
   ctx.  No stack frame: nothing is stored while data translation is off but the PTE and the
   table, and LR goes to the caller's save word first. */
_GLOBAL(add_hash_page)
    mflr    r0
    stw     r0, 4(r1)
    mulli   r3, r3, 0x3810                  /* VSID = ctx * 0x3810 ... */
    rlwinm  r6, r4, 4, 28, 31
    mulli   r6, r6, 0x111                   /* ... + segment * 0x111 ... */
    add     r3, r3, r6
    rlwinm  r3, r3, 0, 8, 31                /* ... & 0xffffff */
    rlwinm  r8, r5, 0, 0, 19                /* the PTE page */
    rlwimi  r8, r4, 22, 20, 29              /* + ((ea >> 12) & 0x3ff) * 4 */
    mfmsr   r10
    rlwinm  r0, r10, 0, 17, 15              /* interrupts off */
    rlwinm  r0, r0, 0, 28, 26               /* data translation off */
    mtmsr   r0
    isync
1:  lwarx   r6, 0, r8
    andi.   r0, r6, PTE_HASHPTE
    bne     2f
    ori     r5, r6, PTE_HASHPTE
    stwcx.  r5, 0, r8
    bne-    1b
    bl      create_hpte
2:  mtmsr   r10
    isync
    lwz     r0, 4(r1)
    mtlr    r0
    blr
_END(add_hash_page)
