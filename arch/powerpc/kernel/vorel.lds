/* The console image: linked at 0xc0000000, loaded at physical 0.  The entry words, the
   secondary hold loop (0xc4) and the exception vectors (0x100-0x2fff) come first; boot-only
   text and data (freed after boot) lie between the permanent text and data. */
OUTPUT_ARCH(powerpc:common)
ENTRY(_start)
PHDRS
{
    image PT_LOAD FLAGS(7);
}
SECTIONS
{
    . = 0xc0000000;
    _stext = .;
    .head.text : { KEEP(*(.head.text)) } :image
    .text : {
        *(.text .text.*)
        *(.fixup)
    } :image
    _etext = .;

    . = ALIGN(4096);
    .rodata : {
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __start___dcache_patch_sites = .;
        KEEP(*(__dcache_patch_sites))
        __stop___dcache_patch_sites = .;
    } :image
    . = ALIGN(4);
    __ex_table : {
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
    } :image
    __bug_table : {
        __start___bug_table = .;
        KEEP(*(__bug_table))
        __stop___bug_table = .;
    } :image

    /* Boot-only text and data. */
    . = ALIGN(4096);
    __init_begin = .;
    .init.text : {
        _sinittext = .;
        *(.init.text .init.text.*)
        *(__ftr_alt)
        _einittext = .;
    } :image
    .init.data : {
        *(.init.data .init.data.*)
        . = ALIGN(4);
        __start_boot_options = .;
        KEEP(*(boot_options))
        __stop_boot_options = .;
        . = ALIGN(4);
        __initcall_start = .;
        KEEP(*(.initcallearly.init))
        __initcall0_start = .;
        KEEP(*(.initcall0.init))
        __initcall1_start = .;
        KEEP(*(.initcall1.init))
        __initcall2_start = .;
        KEEP(*(.initcall2.init))
        __initcall3_start = .;
        KEEP(*(.initcall3.init))
        __initcall4_start = .;
        KEEP(*(.initcall4.init))
        __initcall5_start = .;
        KEEP(*(.initcall5.init))
        __initcall6_start = .;
        KEEP(*(.initcall6.init))
        __initcall7_start = .;
        KEEP(*(.initcall7.init))
        __initcall_end = .;
        . = ALIGN(4);
        __start___ftr_fixup = .;
        KEEP(*(__ftr_fixup))
        __stop___ftr_fixup = .;
        __start___mmu_ftr_fixup = .;
        KEEP(*(__mmu_ftr_fixup))
        __stop___mmu_ftr_fixup = .;
        __start___lwsync_fixup = .;
        KEEP(*(__lwsync_fixup))
        __stop___lwsync_fixup = .;
    } :image
    .init.bss (NOLOAD) : { *(.init.bss) } :image
    . = ALIGN(4096);
    __init_end = .;

    .data : {
        *(.data..init_task)
        *(.data .data.*)
        *(.data.once)
        *(.sdata .sdata.*)
        *(.got .got2)
        . = ALIGN(4);
        __start___jump_table = .;
        KEEP(*(__jump_table))
        __stop___jump_table = .;
        __start_static_call_sites = .;
        KEEP(*(.static_call_sites))
        __stop_static_call_sites = .;
    } :image
    . = ALIGN(4096);
    __bss_start = .;
    .bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :image
    . = ALIGN(4096);
    _end = .;
    _end_image = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.gnu.attributes) }
}
ASSERT(__head_first_piece_end - 0xc0000000 <= 0x4000, "the entry path must lie in the first 16 KiB")
ASSERT(__secondary_hold == 0xc00000c4, "the hold loop must be at 0xc4")
