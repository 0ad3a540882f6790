// Error sequences: a 32-bit word recording write-back errors so that each opener of a file
// sees each error once.  Bits 0-11 hold the last error (a positive number), bit 12 says that
// someone has seen it, bits 13-31 count changes.
#pragma once

#include <vorel/types.h>

namespace vorel {

using errseq_t = u32;

constexpr errseq_t ERRSEQ_SEEN = 0x1000;
constexpr errseq_t ERRSEQ_CTR_INC = 0x2000;

// Records a negative error number; returns the word's value before the update.
errseq_t errseq_set(errseq_t *eseq, int err);
// The current word if its error has been seen, else 0 (an unseen error is still news).
errseq_t errseq_sample(errseq_t *eseq);
// 0 when nothing changed since since, else the negative error.
int errseq_check(errseq_t *eseq, errseq_t since);
// As errseq_check, and marks the error seen and moves since up to it.
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);

} // namespace vorel
