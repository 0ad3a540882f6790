// What the NFS modules share through the kernel image: the conversion between NFS protocol
// status codes and the kernel's negative error numbers, and the two slots through which the
// client and its server-side-copy support publish their copy operations to each other
// (fs/nfs_common.cpp).  The operation tables themselves belong to the modules.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct nfs4_ssc_client_ops;
struct nfs_ssc_client_ops;

// The slots, NULL until a module registers.
struct nfs_ssc_client_ops_tbl {
    const nfs4_ssc_client_ops *ssc_nfs4_ops;
    const nfs_ssc_client_ops *ssc_nfs_ops;
};
extern nfs_ssc_client_ops_tbl nfs_ssc_client_tbl;

// NFS version 2/3 status → error number; -EIO for a status the protocol does not define.
int nfs_stat_to_errno(int status);
// NFS version 4 status → error number.  A status of neither table: -EREMOTEIO below 10001 or
// above 10100, else the negated status (left to the client's recovery code).
int nfs4_stat_to_errno(int status);
// Error number of local I/O → NFS version 4 status; 10006 (server fault) when unknown.
int nfs_localio_errno_to_nfs4_stat(int errno_);

// Store the operations in their slot, replacing what was there; clear the slot only when it
// holds exactly these operations.
void nfs42_ssc_register(const nfs4_ssc_client_ops *ops);
void nfs42_ssc_unregister(const nfs4_ssc_client_ops *ops);
void nfs_ssc_register(const nfs_ssc_client_ops *ops);
void nfs_ssc_unregister(const nfs_ssc_client_ops *ops);

} // namespace vorel
