/* The console image: linked at 0xc0000000, loaded at physical 0.  The entry words, the
   secondary hold loop (0xc4) and the exception vectors (0x100-0x2fff) come first; boot-only
   text and data (freed after boot) lie between the permanent text and data.  The bounds of
   every table are defined here: code that walks one refers to them strongly, so a table this
   script lost fails the link. */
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
        /* The vectors' out-of-line code, within a conditional branch of the vectors. */
        KEEP(*(.text.vectors))
        /* The scheduler's own functions, which wait-channel reports skip. */
        __start_sched_text = .;
        *(sched_text)
        __stop_sched_text = .;
        /* The interrupt entry, where stack traces taken in interrupts end. */
        __start_irqentry_text = .;
        *(irqentry_text)
        __stop_irqentry_text = .;
        /* The idle loop's waiting code. */
        __start_cpuidle_text = .;
        *(cpuidle_text)
        __stop_cpuidle_text = .;
        *(.text .text.*)
        *(.fixup)
    } :image
    _etext = .;

    . = ALIGN(4096);
    __start_rodata = .;
    .rodata : {
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __start___dcache_patch_sites = .;
        KEEP(*(__dcache_patch_sites))
        __stop___dcache_patch_sites = .;
        /* The named kernel parameters (each level's pass and /sys/module read them) and the
           built-in components' version records. */
        . = ALIGN(4);
        __start___param = .;
        KEEP(*(__param))
        __stop___param = .;
        __start___modver = .;
        KEEP(*(__modver))
        __stop___modver = .;
        /* The reserved-memory region types. */
        . = ALIGN(4);
        __start_reserved_mem_types = .;
        KEEP(*(reserved_mem_types))
        __stop_reserved_mem_types = .;
        /* Routines of the console test image (none in the product). */
        . = ALIGN(4);
        __start_image_tests = .;
        KEEP(*(image_tests))
        __stop_image_tests = .;
        /* The machine records, in link order. */
        . = ALIGN(4);
        __start_machine_desc = .;
        KEEP(*(machine_desc))
        __stop_machine_desc = .;
    } :image
    /* The read-only-after-init area: data written only during start-up, and the tables of
       static-key and static-call sites, which start-up sorts and links to their keys.  A
       section of its own, as start-up writes it. */
    . = ALIGN(8);
    .data..ro_after_init : {
        __start_ro_after_init = .;
        *(.data..ro_after_init)
        __start___jump_table = .;
        KEEP(*(__jump_table))
        __stop___jump_table = .;
        __start_static_call_sites = .;
        KEEP(*(.static_call_sites))
        __stop_static_call_sites = .;
        __end_ro_after_init = .;
    } :image
    /* The image's exports, each in a section named after it: sorted by name here, the flags
       bytes in the same order, and the names. */
    . = ALIGN(4);
    __ksymtab : {
        __start___ksymtab = .;
        KEEP(*(SORT_BY_NAME(___ksymtab+*)))
        __stop___ksymtab = .;
    } :image
    __kflagstab : {
        __start___kflagstab = .;
        KEEP(*(SORT_BY_NAME(___kflagstab+*)))
        __stop___kflagstab = .;
    } :image
    __ksymtab_strings : {
        KEEP(*(__ksymtab_strings))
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
    /* The ELF notes: the build id and the image's own (/sys/kernel/notes). */
    . = ALIGN(4);
    .notes : {
        __start_notes = .;
        KEEP(*(.note.gnu.build-id))
        KEEP(*(.note.Vorel))
        __stop_notes = .;
    } :image
    __end_rodata = .;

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
        __start_initcall_early = .;
        KEEP(*(initcall_early))
        __stop_initcall_early = .;
        __initcall0_start = .;
        __start_initcall0 = .;
        KEEP(*(initcall0))
        __stop_initcall0 = .;
        __start_initcall0s = .;
        KEEP(*(initcall0s))
        __stop_initcall0s = .;
        __initcall1_start = .;
        __start_initcall1 = .;
        KEEP(*(initcall1))
        __stop_initcall1 = .;
        __start_initcall1s = .;
        KEEP(*(initcall1s))
        __stop_initcall1s = .;
        __initcall2_start = .;
        __start_initcall2 = .;
        KEEP(*(initcall2))
        __stop_initcall2 = .;
        __start_initcall2s = .;
        KEEP(*(initcall2s))
        __stop_initcall2s = .;
        __initcall3_start = .;
        __start_initcall3 = .;
        KEEP(*(initcall3))
        __stop_initcall3 = .;
        __start_initcall3s = .;
        KEEP(*(initcall3s))
        __stop_initcall3s = .;
        __initcall4_start = .;
        __start_initcall4 = .;
        KEEP(*(initcall4))
        __stop_initcall4 = .;
        __start_initcall4s = .;
        KEEP(*(initcall4s))
        __stop_initcall4s = .;
        __initcall5_start = .;
        __start_initcall5 = .;
        KEEP(*(initcall5))
        __stop_initcall5 = .;
        __start_initcall5s = .;
        KEEP(*(initcall5s))
        __stop_initcall5s = .;
        __initcall6_start = .;
        __start_initcall6 = .;
        KEEP(*(initcall6))
        __stop_initcall6 = .;
        __start_initcall6s = .;
        KEEP(*(initcall6s))
        __stop_initcall6s = .;
        __initcall7_start = .;
        __start_initcall7 = .;
        KEEP(*(initcall7))
        __stop_initcall7 = .;
        __start_initcall7s = .;
        KEEP(*(initcall7s))
        __stop_initcall7s = .;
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

    _sdata = .;
    .data : {
        *(.data..init_task)
        *(.data .data.*)
        *(.data.once)
        *(.sdata .sdata.*)
        *(.got .got2)
    } :image
    _edata = .;
    . = ALIGN(4096);
    __bss_start = .;
    .bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :image
    __bss_stop = .;
    . = ALIGN(4096);
    _end = .;
    _end_image = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.gnu.attributes) }
}
ASSERT(__head_first_piece_end - 0xc0000000 <= 0x4000, "the entry path must lie in the first 16 KiB")
ASSERT(__secondary_hold == 0xc00000c4, "the hold loop must be at 0xc4")
