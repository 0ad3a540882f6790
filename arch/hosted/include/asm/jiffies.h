// Where the low word of jiffies_64 lies: on the little-endian host, the first of its two words.
#pragma once

#define JIFFIES_LOW_WORD_OFFSET "0"
