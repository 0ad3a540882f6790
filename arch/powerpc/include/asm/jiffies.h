// Where the low word of jiffies_64 lies: big-endian, the second of its two words.
#pragma once

#define JIFFIES_LOW_WORD_OFFSET "4"
