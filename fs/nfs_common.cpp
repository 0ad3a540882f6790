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

// NFS version 2/3 status codes.
constexpr int NFS_OK = 0;
constexpr int NFSERR_STALE = 70;
constexpr int NFSERR_BADHANDLE = 10001;
constexpr int NFSERR_SERVERFAULT = 10006;
constexpr int NFSERR_JUKEBOX = 10008;

constexpr nfs_errtbl_entry nfs_errtbl[] = {
    {NFS_OK, 0},
    {1, -EPERM},
    {2, -ENOENT},
    {5, -EIO},
    {6, -ENXIO},
    {13, -EACCES},
    {17, -EEXIST},
    {18, -EXDEV},
    {19, -ENODEV},
    {20, -ENOTDIR},
    {21, -EISDIR},
    {22, -EINVAL},
    {27, -EFBIG},
    {28, -ENOSPC},
    {30, -EROFS},
    {31, -EMLINK},
    {63, -ENAMETOOLONG},
    {66, -ENOTEMPTY},
    {69, -EDQUOT},
    {NFSERR_STALE, -ESTALE},
    {71, -EREMOTE},
    {NFSERR_BADHANDLE, -EBADHANDLE},
    {10002, -ENOTSYNC},
    {10003, -EBADCOOKIE},
    {10004, -ENOTSUPP},
    {10005, -ETOOSMALL},
    {NFSERR_SERVERFAULT, -EREMOTEIO},
    {10007, -EBADTYPE},
    {NFSERR_JUKEBOX, -EJUKEBOX},
};
static_assert(sizeof(nfs_errtbl) / sizeof(nfs_errtbl[0]) == 29);

// NFS version 4: the statuses shared with version 2/3 and those of its own; the first table
// is also searched in reverse for local I/O errors.
constexpr nfs_errtbl_entry nfs4_errtbl_common[] = {
    {NFS_OK, 0},
    {1, -EPERM},
    {2, -ENOENT},
    {5, -EIO},
    {6, -ENXIO},
    {13, -EACCES},
    {17, -EEXIST},
    {18, -EXDEV},
    {20, -ENOTDIR},
    {21, -EISDIR},
    {22, -EINVAL},
    {27, -EFBIG},
    {28, -ENOSPC},
    {30, -EROFS},
    {31, -EMLINK},
    {63, -ENAMETOOLONG},
    {66, -ENOTEMPTY},
    {69, -EDQUOT},
    {NFSERR_STALE, -ESTALE},
    {NFSERR_BADHANDLE, -EBADHANDLE},
    {10003, -EBADCOOKIE},
    {10004, -ENOTSUPP},
    {10005, -ETOOSMALL},
    {10007, -EBADTYPE},
    {10029, -ELOOP},   // symbolic link
    {10045, -EDEADLK}, // lock deadlock
};
static_assert(sizeof(nfs4_errtbl_common) / sizeof(nfs4_errtbl_common[0]) == 26);

constexpr nfs_errtbl_entry nfs4_errtbl[] = {
    {NFSERR_SERVERFAULT, -EREMOTEIO},
    {10012, -EAGAIN},     // locked
    {10044, -EOPNOTSUPP}, // not supported
    {10095, -ENODATA},    // no such attribute
    {10096, -E2BIG},      // attribute value too big
};

// The version 4 statuses local I/O errors become, after the reverse of nfs4_errtbl_common.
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
    const nfs_errtbl_entry *e = by_stat(nfs_errtbl, status);
    return e ? e->errno_ : -EIO;
}
EXPORT_SYMBOL(nfs_stat_to_errno);

int nfs4_stat_to_errno(int status)
{
    if (const nfs_errtbl_entry *e = by_stat(nfs4_errtbl_common, status))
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
    if (const nfs_errtbl_entry *e = by_errno(nfs4_errtbl_common, errno_))
        return e->stat;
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
