/* The last code of a kexec: copied into the image's control page and entered there, it turns
   translation off, places the new image's pages by walking the page list, and branches to the
   new image's entry.

   r3 = page-list head, r4 = physical address of the control page, r5 = entry address,
   r6 = hardware id of the boot processor (handed to the new image in r3).

   Page-list entries: the page-aligned part is a physical address, the low bits its kind:
   0x1 destination, 0x2 indirection (continue with the entries of that page), 0x4 done,
   0x8 source (copy that page to the destination, which then advances by one page).  Entries
   without a known kind are skipped.  The head is the first entry; the list itself lives in the
   pages its indirections name, so a head of another kind ends the walk. */
#include <asm/ppc_asm.h>

    .text
_GLOBAL(relocate_new_kernel)
    addi    r8, r4, 0x20            /* the real-mode part below, by its physical address */
    li      r9, 0x1002              /* MSR: machine check and recoverable, translation off */
    mtspr   26, r8                  /* SRR0 */
    mtspr   27, r9                  /* SRR1 */
    sync
    rfi
    nop
    nop

    /* control page + 0x20, translation off */
    addi    r1, r4, 0xff8           /* a stack at the end of the control page */
    li      r0, 0
    stw     r0, 0(r1)               /* zero back chain */
    andi.   r0, r3, 0x2             /* the head must name the first page of entries */
    beq     5f
2:  andi.   r0, r3, 0x4             /* done */
    bne     5f
    rlwinm  r8, r3, 0, 0, 19        /* the entry's page */
    andi.   r0, r3, 0x1             /* destination */
    beq     3f
    mr      r7, r8
    b       4f
3:  andi.   r0, r3, 0x2             /* indirection: read on from that page */
    beq     6f
    mr      r10, r8
    lwz     r3, 0(r10)
    b       2b
6:  andi.   r0, r3, 0x8             /* source; any other kind is skipped */
    beq     4f
    li      r0, 1024
    mtctr   r0
    addi    r8, r8, -4
    addi    r7, r7, -4
7:  lwzu    r0, 4(r8)
    stwu    r0, 4(r7)
    dcbst   0, r7
    sync
    icbi    0, r7
    bdnz    7b
    addi    r7, r7, 4
4:  lwzu    r3, 4(r10)              /* the next entry of the current page */
    b       2b
5:  isync
    sync
    mr      r3, r6                  /* boot processor's hardware id */
    mr      r4, r5                  /* the entry address */
    mtlr    r5
    blrl
8:  b       8b
_END(relocate_new_kernel)

    .globl  relocate_new_kernel_size
relocate_new_kernel_size:
    .long   relocate_new_kernel_size - relocate_new_kernel
