// The symbol table's entry readers, shared by the lookups and the walkers.
#pragma once

namespace vorel {

// Expands the entry at off into result (at most maxlen - 1 characters, without the type
// letter); returns the offset of the next entry.
unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen);
// The type letter of the entry at off.
char kallsyms_get_symbol_type(unsigned int off);
// The offset of entry pos in the names.
unsigned int get_symbol_offset(unsigned long pos);
// The symbol number at position index of the name order.
unsigned int get_symbol_seq(int index);

} // namespace vorel
