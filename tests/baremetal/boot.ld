/* The bare-metal test program: linked and run at physical 0, in real mode.  The entry is the
   first byte; the DSI, external-interrupt, decrementer and system-call vectors sit at their
   architected offsets. */
ENTRY(_start)
PHDRS
{
    image PT_LOAD FLAGS(7);
}
SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.entry))
        . = 0x300;
        KEEP(*(.vector.dsi))
        . = 0x500;
        KEEP(*(.vector.external))
        . = 0x900;
        KEEP(*(.vector.decrementer))
        . = 0xc00;
        KEEP(*(.vector.syscall))
        . = 0x1000;
        *(.text .text.*)
    } :image
    .rodata : { *(.rodata .rodata.*) } :image
    .data : { *(.data .data.*) *(.sdata .sdata.*) *(.got .got2) } :image
    .bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :image
    . = ALIGN(16);
    _end = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
