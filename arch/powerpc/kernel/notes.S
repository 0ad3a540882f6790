/* The image's own ELF notes, kept with the linker's GNU build id in the note section that
   /sys/kernel/notes shows: two notes of owner "Vorel", types 0x101 and 0x100, each with a
   zero word as descriptor. */
	.section .note.Vorel,"a"
	.balign 4
	.long 6			/* name size: "Vorel" and its terminator */
	.long 4			/* descriptor size */
	.long 0x101
	.asciz "Vorel"
	.balign 4
	.long 0
	.long 6
	.long 4
	.long 0x100
	.asciz "Vorel"
	.balign 4
	.long 0
