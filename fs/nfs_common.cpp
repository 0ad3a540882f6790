// NFS status conversion and the server-side-copy registration slots (include/vorel/nfs_common.h).
// The NFS client and server-side-copy code are modules; these tables and slots stay in the
// image so that every one of them finds the same ones.
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/nfs_common.h>

namespace vorel {

namespace {

struct nfs_errtbl_entry {
    int stat;
    int errno_;
};

// NFS status codes named below.
constexpr int NFS_OK = 0;
constexpr int NFSERR_STALE = 70;
constexpr int NFSERR_BADHANDLE = 10001;
constexpr int NFSERR_SERVERFAULT = 10006;
constexpr int NFSERR_JUKEBOX = 10008;

// The statuses of version 2/3 (V3) and those version 4 shares with it (V4, its first table,
// also searched in reverse for local I/O errors): each status and each error appears once.
constexpr unsigned V3 = 1, V4 = 2;
struct nfs_shared_entry {
    int stat;
    int errno_;
    unsigned in;
};
constexpr nfs_shared_entry nfs_shared_errtbl[] = {
    {NFS_OK, 0, V3 | V4},
    {1, -EPERM, V3 | V4},
    {2, -ENOENT, V3 | V4},
    {5, -EIO, V3 | V4},
    {6, -ENXIO, V3 | V4},
    {13, -EACCES, V3 | V4},
    {17, -EEXIST, V3 | V4},
    {18, -EXDEV, V3 | V4},
    {19, -ENODEV, V3},
    {20, -ENOTDIR, V3 | V4},
    {21, -EISDIR, V3 | V4},
    {22, -EINVAL, V3 | V4},
    {27, -EFBIG, V3 | V4},
    {28, -ENOSPC, V3 | V4},
    {30, -EROFS, V3 | V4},
    {31, -EMLINK, V3 | V4},
    {63, -ENAMETOOLONG, V3 | V4},
    {66, -ENOTEMPTY, V3 | V4},
    {69, -EDQUOT, V3 | V4},
    {NFSERR_STALE, -ESTALE, V3 | V4},
    {71, -EREMOTE, V3},
    {NFSERR_BADHANDLE, -EBADHANDLE, V3 | V4},
    {10002, -ENOTSYNC, V3},
    {10003, -EBADCOOKIE, V3 | V4},
    {10004, -ENOTSUPP, V3 | V4},
    {10005, -ETOOSMALL, V3 | V4},
    {NFSERR_SERVERFAULT, -EREMOTEIO, V3},
    {10007, -EBADTYPE, V3 | V4},
    {NFSERR_JUKEBOX, -EJUKEBOX, V3},
    {10029, -ELOOP, V4},   // symbolic link
    {10045, -EDEADLK, V4}, // lock deadlock
};

constexpr unsigned entries_in(unsigned version)
{
    unsigned n = 0;
    for (const nfs_shared_entry &e : nfs_shared_errtbl)
        n += (e.in & version) != 0;
    return n;
}
static_assert(entries_in(V3) == 29 && entries_in(V4) == 26);

const nfs_shared_entry *shared_by_stat(unsigned version, int stat)
{
    for (const nfs_shared_entry &e : nfs_shared_errtbl)
        if ((e.in & version) && e.stat == stat)
            return &e;
    return nullptr;
}

// Version 4's own statuses, searched after the shared ones.
constexpr nfs_errtbl_entry nfs4_errtbl[] = {
    {NFSERR_SERVERFAULT, -EREMOTEIO},
    {10012, -EAGAIN},     // locked
    {10044, -EOPNOTSUPP}, // not supported
    {10095, -ENODATA},    // no such attribute
    {10096, -E2BIG},      // attribute value too big
};

// The version 4 statuses local I/O errors become, after the reverse of the shared V4 entries.
constexpr nfs_errtbl_entry nfs4_errtbl_localio[] = {
    {5, -EREMOTEIO},
    {NFSERR_JUKEBOX, -EAGAIN},
    {27, -E2BIG},
    {NFSERR_STALE, -EBADF},
    {NFSERR_STALE, -EOPENSTALE},
    {NFSERR_JUKEBOX, -ETIMEDOUT},
    {NFSERR_JUKEBOX, -ERESTARTSYS},
    {NFSERR_JUKEBOX, -ENOMEM},
    {5, -ETXTBSY},
    {5, -EBUSY},
    {NFSERR_SERVERFAULT, -ESERVERFAULT},
    {NFSERR_SERVERFAULT, -ENFILE},
    {5, -EUCLEAN},
    {1, -ENOKEY},
};
static_assert(sizeof(nfs4_errtbl_localio) / sizeof(nfs4_errtbl_localio[0]) == 14);

template <size_t N> const nfs_errtbl_entry *by_stat(const nfs_errtbl_entry (&tbl)[N], int stat)
{
    for (const nfs_errtbl_entry &e : tbl)
        if (e.stat == stat)
            return &e;
    return nullptr;
}

template <size_t N> const nfs_errtbl_entry *by_errno(const nfs_errtbl_entry (&tbl)[N], int errno_)
{
    for (const nfs_errtbl_entry &e : tbl)
        if (e.errno_ == errno_)
            return &e;
    return nullptr;
}

} // namespace

int nfs_stat_to_errno(int status)
{
    const nfs_shared_entry *e = shared_by_stat(V3, status);
    return e ? e->errno_ : -EIO;
}
EXPORT_SYMBOL(nfs_stat_to_errno);

int nfs4_stat_to_errno(int status)
{
    if (const nfs_shared_entry *e = shared_by_stat(V4, status))
        return e->errno_;
    if (const nfs_errtbl_entry *e = by_stat(nfs4_errtbl, status))
        return e->errno_;
    if (status < 10001 || status > 10100)
        return -EREMOTEIO;
    // Statuses the recovery code reads itself (stale state, grace period and the like).
    return -status;
}
EXPORT_SYMBOL(nfs4_stat_to_errno);

int nfs_localio_errno_to_nfs4_stat(int errno_)
{
    for (const nfs_shared_entry &e : nfs_shared_errtbl)
        if ((e.in & V4) && e.errno_ == errno_)
            return e.stat;
    if (const nfs_errtbl_entry *e = by_errno(nfs4_errtbl_localio, errno_))
        return e->stat;
    return NFSERR_SERVERFAULT;
}
EXPORT_SYMBOL(nfs_localio_errno_to_nfs4_stat);

// ---- Server-side-copy registration slots -----------------------------------------------------

constinit nfs_ssc_client_ops_tbl nfs_ssc_client_tbl = {};
EXPORT_SYMBOL(nfs_ssc_client_tbl);

void nfs42_ssc_register(const nfs4_ssc_client_ops *ops) { nfs_ssc_client_tbl.ssc_nfs4_ops = ops; }
EXPORT_SYMBOL(nfs42_ssc_register);

void nfs42_ssc_unregister(const nfs4_ssc_client_ops *ops)
{
    if (nfs_ssc_client_tbl.ssc_nfs4_ops == ops)
        nfs_ssc_client_tbl.ssc_nfs4_ops = nullptr;
}
EXPORT_SYMBOL(nfs42_ssc_unregister);

void nfs_ssc_register(const nfs_ssc_client_ops *ops) { nfs_ssc_client_tbl.ssc_nfs_ops = ops; }
EXPORT_SYMBOL(nfs_ssc_register);

void nfs_ssc_unregister(const nfs_ssc_client_ops *ops)
{
    if (nfs_ssc_client_tbl.ssc_nfs_ops == ops)
        nfs_ssc_client_tbl.ssc_nfs_ops = nullptr;
}
EXPORT_SYMBOL(nfs_ssc_unregister);

} // namespace vorel
