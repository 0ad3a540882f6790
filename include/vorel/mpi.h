// Multi-precision integers in sign-magnitude form: 32-bit limbs, least significant first.
// Enough for RSA: byte and scatterlist import and export, addition, subtraction, comparison,
// multiplication (schoolbook, Karatsuba from 16 limbs), truncated and floored division, modular
// arithmetic and modular exponentiation.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct scatterlist;

using mpi_limb_t = u32;
using mpi_limb_signed_t = s32;
using mpi_ptr_t = mpi_limb_t *;
using mpi_size_t = int;

constexpr int BITS_PER_MPI_LIMB = 32;
constexpr int BYTES_PER_MPI_LIMB = 4;
constexpr int KARATSUBA_THRESHOLD = 16;
constexpr unsigned MAX_EXTERN_MPI_BITS = 16384;

// Flag bits: the limbs hold secret data (they are cleared whenever freed, which every free
// does); any flag value above 7 is invalid.
constexpr unsigned MPI_FLAG_SECRET = 1u << 2;

struct mpi {
    unsigned int alloced; // limbs allocated
    unsigned int nlimbs;  // limbs used (no leading zero limb once normalised)
    unsigned int nbits;   // set by the byte importers only
    unsigned int sign;    // 0 non-negative, 1 negative
    unsigned int flags;
    mpi_limb_t *d;
};
static_assert(sizeof(void *) != 4 || sizeof(mpi) == 24);

using MPI = mpi *;

// Allocation.
MPI mpi_alloc(unsigned nlimbs);
mpi_ptr_t mpi_alloc_limb_space(unsigned nlimbs);
void mpi_free_limb_space(mpi_ptr_t a);
void mpi_assign_limb_space(MPI a, mpi_ptr_t ap, unsigned nlimbs);
int mpi_resize(MPI a, unsigned nlimbs);
void mpi_free(MPI a);
MPI mpi_copy(MPI a);

// Import and export.
MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes);
MPI mpi_read_raw_from_sgl(scatterlist *sgl, unsigned int nbytes);
MPI mpi_read_from_buffer(const void *xbuffer, unsigned *ret_nread);
int mpi_read_buffer(MPI a, u8 *buf, unsigned buf_len, unsigned *nbytes, int *sign);
void *mpi_get_buffer(MPI a, unsigned *nbytes, int *sign);
int mpi_write_to_sgl(MPI a, scatterlist *sgl, unsigned nbytes, int *sign);

// Bits and comparison.
void mpi_normalize(MPI a);
unsigned mpi_get_nbits(MPI a);
int mpi_test_bit(MPI a, unsigned int n);
int mpi_set_bit(MPI a, unsigned int n);
int mpi_rshift(MPI x, MPI a, unsigned int n);
int mpi_cmp(MPI u, MPI v);
int mpi_cmp_ui(MPI u, mpi_limb_t v);

// Arithmetic: 0 or -ENOMEM (-EINVAL for a zero divisor or modulus).
int mpi_add(MPI w, MPI u, MPI v);
int mpi_sub(MPI w, MPI u, MPI v);
int mpi_sub_ui(MPI w, MPI u, mpi_limb_t v);
int mpi_mul(MPI w, MPI u, MPI v);
int mpi_tdiv_qr(MPI quot, MPI rem, MPI num, MPI den);
int mpi_tdiv_r(MPI rem, MPI num, MPI den);
int mpi_fdiv_r(MPI rem, MPI dividend, MPI divisor);
int mpi_mod(MPI rem, MPI dividend, MPI divisor);
int mpi_addm(MPI w, MPI u, MPI v, MPI m);
int mpi_subm(MPI w, MPI u, MPI v, MPI m);
int mpi_mulm(MPI w, MPI u, MPI v, MPI m);
int mpi_powm(MPI res, MPI base, MPI exp, MPI mod);

} // namespace vorel
