/* The 32-bit vDSO: one read-and-execute loadable segment from offset 0 (the headers, then the
   dynamic linking data, the code and the unwind tables), linked at 0 and position independent,
   so that it runs wherever the kernel maps it. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)

PHDRS
{
    text PT_LOAD FILEHDR PHDRS FLAGS(5);
    dynamic PT_DYNAMIC FLAGS(4);
    note PT_NOTE FLAGS(4);
    eh_frame_hdr PT_GNU_EH_FRAME;
}

SECTIONS
{
    . = SIZEOF_HEADERS;
    .hash : { *(.hash) } :text
    .gnu.hash : { *(.gnu.hash) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .gnu.version : { *(.gnu.version) }
    .gnu.version_d : { *(.gnu.version_d) }
    .gnu.version_r : { *(.gnu.version_r) }
    .note : { *(.note.*) } :text :note
    . = ALIGN(16);
    .text : { *(.text .text.*) } :text
    __ftr_fixup : { *(__ftr_fixup) }
    __ftr_alt : { *(__ftr_alt) }
    .rodata : { *(.rodata .rodata.*) }
    .eh_frame_hdr : { *(.eh_frame_hdr) } :text :eh_frame_hdr
    .eh_frame : { KEEP(*(.eh_frame)) } :text
    .dynamic : { *(.dynamic) } :text :dynamic
    .got : { *(.got) *(.got2) } :text
    /DISCARD/ : { *(.data .data.* .bss .bss.* .sdata .sbss .comment .note.GNU-stack .plt) }
}
