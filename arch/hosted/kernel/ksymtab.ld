/* The image's export table in a host program: the entries of the sections named after each
   export, sorted by name, and their flags bytes in the same order; added to the host linker's
   own script. */
SECTIONS
{
    __ksymtab : {
        __start___ksymtab = .;
        KEEP(*(SORT_BY_NAME(___ksymtab+*)))
        __stop___ksymtab = .;
    }
    __kflagstab : {
        __start___kflagstab = .;
        KEEP(*(SORT_BY_NAME(___kflagstab+*)))
        __stop___kflagstab = .;
    }
}
INSERT AFTER .rodata;
