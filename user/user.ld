/* Static user programs: big-endian ELF executables with the text at 0x10000000 (the headers
 * first), the data on the next page, and a stack without execute permission. */
ENTRY(_start)
PHDRS
{
    text PT_LOAD FILEHDR PHDRS FLAGS(5);
    data PT_LOAD FLAGS(6);
    stack PT_GNU_STACK FLAGS(6);
}
SECTIONS
{
    . = 0x10000000 + SIZEOF_HEADERS;
    .text : { *(.text._start) *(.text .text.*) } :text
    .rodata : { *(.rodata .rodata.*) } :text
    . = ALIGN(0x1000);
    .data : { *(.data .data.*) *(.sdata .sdata.*) *(.got2) *(.got) } :data
    .bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :data
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) } :data
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) *(.dtors*) }
}
ASSERT(SIZEOF(.init_array) == 0, "user programs have no global constructors: the start-up does not run them");
