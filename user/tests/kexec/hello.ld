/* The freestanding program a kexec test hands the console to: linked and run at physical
   0x00800000 in real mode, its stack in its own zero-filled tail. */
ENTRY(_start)
PHDRS
{
    image PT_LOAD FLAGS(7);
}
SECTIONS
{
    . = 0x00800000;
    .text : { KEEP(*(.text.entry)) *(.text .text.*) } :image
    .rodata : { *(.rodata .rodata.*) } :image
    .data : { *(.data .data.*) *(.sdata .sdata.*) *(.got .got2) } :image
    .bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :image
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
