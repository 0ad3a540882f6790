// What the keyboard's files share: the default key maps and the scan-code table.
#pragma once

#include <vorel/keyboard.h>

namespace vorel {

extern u16 default_key_map_0[NR_KEYS], default_key_map_1[NR_KEYS], default_key_map_2[NR_KEYS],
    default_key_map_4[NR_KEYS], default_key_map_5[NR_KEYS], default_key_map_8[NR_KEYS], default_key_map_12[NR_KEYS];
extern const u16 at_scan_table[NR_KEYS];

} // namespace vorel
