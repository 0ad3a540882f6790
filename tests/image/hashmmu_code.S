/* A function of the image's main text that the text-poke routine rewrites: it returns 1 until
   its first instruction is patched. */
#include <asm/ppc_asm.h>

    .text
_GLOBAL(image_poke_target)
    li      r3, 1
    blr
_END(image_poke_target)
