/* Layout of a target test program run under qemu-ppc in user mode. */
ENTRY(_start)
PHDRS
{
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}
SECTIONS
{
    . = 0x10000000;
    .text : { KEEP(*(.text.start)) *(.text .text.*) } :text
    .rodata : { *(.rodata .rodata.*) } :text
    . = ALIGN(0x10000);
    .data : {
        *(.data .data.*) *(.sdata .sdata.*)
        __start___bug_table = .; KEEP(*(__bug_table)) __stop___bug_table = .;
        __start_data_once = .; KEEP(*(data_once)) __stop_data_once = .;
        __start___jump_table = .; KEEP(*(__jump_table)) __stop___jump_table = .;
        __start___ex_table = .; KEEP(*(__ex_table)) __stop___ex_table = .;
        *(.got .got2)
    } :data
    .bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :data
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
