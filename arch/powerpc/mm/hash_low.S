/* The hash-table group look-up of the hash-page and hash-flush paths: the physical address of
   the primary or secondary PTE group of (VSID, effective address).  The table's address and
   size are patched into the instructions at boot (MMU_init_hw_patch): the high half of the
   table's physical address, the mask-begin field that keeps the group-number bits a table of
   this size has, and the mask of the group-number bits above the low ten.
     r3 = VSID, r4 = effective address, r5 = 0 primary / 1 secondary -> r3 = PTE group. */
#include <asm/ppc_asm.h>

#define PATCH_SITE(lbl, name)                                                                      \
    .pushsection .rodata.patch_sites, "a";                                                         \
    .balign 4;                                                                                     \
    .globl name;                                                                                   \
    name: .long lbl - name;                                                                        \
    .popsection

_GLOBAL(hash_page_group)
    rlwinm  r6, r3, 0, 13, 31            /* VSID & 0x7ffff */
    rlwinm  r7, r4, 20, 16, 31           /* (EA >> 12) & 0xffff */
    xor     r6, r6, r7                   /* primary hash */
0:  lis     r3, 0                        /* table physical address >> 16 */
    PATCH_SITE(0b, patch__hash_page_A0)
    cmpwi   r5, 0
    bne     2f
    srwi    r9, r6, 10
1:  andi.   r9, r9, 0                    /* group-number bits above the low ten */
    PATCH_SITE(1b, patch__hash_page_B)
    slwi    r9, r9, 16
    or      r3, r3, r9
1:  rlwimi  r3, r6, 6, 0, 25             /* group-number bits from the mask-begin on */
    PATCH_SITE(1b, patch__hash_page_A1)
    blr
2:  not     r6, r6                       /* secondary hash */
    rlwinm  r6, r6, 0, 13, 31
    srwi    r9, r6, 10
1:  andi.   r9, r9, 0
    PATCH_SITE(1b, patch__hash_page_C)
    slwi    r9, r9, 16
    or      r3, r3, r9
1:  rlwimi  r3, r6, 6, 0, 25
    PATCH_SITE(1b, patch__hash_page_A2)
    blr
_END(hash_page_group)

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
