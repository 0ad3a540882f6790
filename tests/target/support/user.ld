/* Layout of a target test program run under qemu-ppc in user mode.  The kernel code linked in
   refers to the image's section bounds; the program defines each of them, as ranges over its
   own sections (empty where the program has no such area). */
ENTRY(_start)
PHDRS
{
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}
SECTIONS
{
    . = 0x10000000;
    .text : {
        _stext = .;
        KEEP(*(.text.start))
        __start_sched_text = .; *(sched_text) __stop_sched_text = .;
        __start_cpuidle_text = .; *(cpuidle_text) __stop_cpuidle_text = .;
        __start_irqentry_text = .; *(irqentry_text) __stop_irqentry_text = .;
        *(.text .text.*)
        *(.fixup)
        _etext = .;
        /* No boot-only area. */
        _sinittext = .; _einittext = .;
        __init_begin = .; __init_end = .;
    } :text
    .rodata : {
        __start_rodata = .;
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __start_boot_options = .; *(boot_options) __stop_boot_options = .;
        __start___param = .; *(__param) __stop___param = .;
        __start___modver = .; *(__modver) __stop___modver = .;
        . = ALIGN(4);
        __start___ksymtab = .; KEEP(*(SORT_BY_NAME(___ksymtab+*))) __stop___ksymtab = .;
        __start___kflagstab = .; KEEP(*(SORT_BY_NAME(___kflagstab+*))) __stop___kflagstab = .;
        *(__ksymtab_strings)
        . = ALIGN(4);
        __start_reserved_mem_types = .; *(reserved_mem_types) __stop_reserved_mem_types = .;
        __start_machine_desc = .; *(machine_desc) __stop_machine_desc = .;
        __start___dcache_patch_sites = .; *(__dcache_patch_sites) __stop___dcache_patch_sites = .;
        __start_initcall_early = .; *(initcall_early) __stop_initcall_early = .;
        __start_initcall0 = .; *(initcall0) __stop_initcall0 = .;
        __start_initcall0s = .; *(initcall0s) __stop_initcall0s = .;
        __start_initcall1 = .; *(initcall1) __stop_initcall1 = .;
        __start_initcall1s = .; *(initcall1s) __stop_initcall1s = .;
        __start_initcall2 = .; *(initcall2) __stop_initcall2 = .;
        __start_initcall2s = .; *(initcall2s) __stop_initcall2s = .;
        __start_initcall3 = .; *(initcall3) __stop_initcall3 = .;
        __start_initcall3s = .; *(initcall3s) __stop_initcall3s = .;
        __start_initcall4 = .; *(initcall4) __stop_initcall4 = .;
        __start_initcall4s = .; *(initcall4s) __stop_initcall4s = .;
        __start_initcall5 = .; *(initcall5) __stop_initcall5 = .;
        __start_initcall5s = .; *(initcall5s) __stop_initcall5s = .;
        __start_initcall6 = .; *(initcall6) __stop_initcall6 = .;
        __start_initcall6s = .; *(initcall6s) __stop_initcall6s = .;
        __start_initcall7 = .; *(initcall7) __stop_initcall7 = .;
        __start_initcall7s = .; *(initcall7s) __stop_initcall7s = .;
        __start___ftr_fixup = .; *(__ftr_fixup) __stop___ftr_fixup = .;
        __start___mmu_ftr_fixup = .; *(__mmu_ftr_fixup) __stop___mmu_ftr_fixup = .;
        __start___lwsync_fixup = .; *(__lwsync_fixup) __stop___lwsync_fixup = .;
        __start_notes = .; __stop_notes = .;
        __end_rodata = .;
    } :text
    . = ALIGN(0x10000);
    .data : {
        _sdata = .;
        __start_ro_after_init = .;
        *(.data..ro_after_init)
        . = ALIGN(4);
        __start___jump_table = .; KEEP(*(__jump_table)) __stop___jump_table = .;
        __start_static_call_sites = .; *(.static_call_sites) __stop_static_call_sites = .;
        __end_ro_after_init = .;
        *(.data .data.*) *(.sdata .sdata.*)
        /* Each table starts on its entries' alignment, so that its start bound is its first
           entry whatever byte-sized data comes before it. */
        . = ALIGN(4);
        __start___bug_table = .; KEEP(*(__bug_table)) __stop___bug_table = .;
        . = ALIGN(4);
        __start___ex_table = .; KEEP(*(__ex_table)) __stop___ex_table = .;
        __start_data_once = .; KEEP(*(data_once)) __stop_data_once = .;
        *(.got .got2)
        _edata = .;
    } :data
    .bss : { __bss_start = .; *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) __bss_stop = .; } :data
    _end = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
