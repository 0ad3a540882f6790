/* Position-independent user programs: ELF shared-object type linked at 0, with their dynamic
 * section and relative relocations, which the start-up applies itself (no interpreter). */
ENTRY(_start)
PHDRS
{
    text PT_LOAD FILEHDR PHDRS FLAGS(5);
    data PT_LOAD FLAGS(6);
    dynamic PT_DYNAMIC FLAGS(6);
    stack PT_GNU_STACK FLAGS(6);
}
SECTIONS
{
    . = SIZEOF_HEADERS;
    .hash : { *(.hash) } :text
    .gnu.hash : { *(.gnu.hash) } :text
    .dynsym : { *(.dynsym) } :text
    .dynstr : { *(.dynstr) } :text
    .rela.dyn : { __rela_start = .; *(.rela.*) __rela_end = .; } :text
    .text : { *(.text._start) *(.text .text.*) } :text
    .rodata : { *(.rodata .rodata.*) } :text
    . = ALIGN(0x1000);
    .dynamic : { *(.dynamic) } :data :dynamic
    .data : { *(.data .data.*) *(.sdata .sdata.*) *(.got2) *(.got) } :data
    .bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :data
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) } :data
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) *(.dtors*) *(.interp) }
}
ASSERT(__ehdr_start == 0, "the start-up takes the ELF header's address as the load bias");
ASSERT(SIZEOF(.init_array) == 0, "user programs have no global constructors: the start-up does not run them");
