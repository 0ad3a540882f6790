// Loading a list of concatenated DER certificates, such as those built into the kernel.
#include <vorel/err.h>
#include <vorel/key.h>
#include <vorel/printk.h>

#include "x509_parser.h"

namespace vorel {

// Walks the concatenated certificates and adds each to the keyring as an asymmetric key; a
// malformed header ends the walk because the next start is unknown, while a certificate that
// cannot be added is logged and passed over.
int x509_load_certificate_list(const u8 cert_list[], size_t list_size, const key *keyring)
{
    const u8 *p = cert_list, *end = cert_list + list_size;
    while (p < end) {
        // Each certificate is a SEQUENCE with a two-byte length.
        if (end - p < 4 || p[0] != 0x30 || p[1] != 0x82) {
            pr_err("Problem parsing in-kernel X.509 certificate list\n");
            return 0;
        }
        // Header plus big-endian body length: 30 82 03 0a gives 4 + 778 = 782 bytes.
        size_t plen = 4 + ((size_t(p[2]) << 8) | p[3]);
        if (plen > size_t(end - p)) {
            pr_err("Problem parsing in-kernel X.509 certificate list\n");
            return 0;
        }
        key_ref_t ref = key_create_or_update(make_key_ref(keyring, true), "asymmetric", nullptr, p, plen,
                                             (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ,
                                             KEY_ALLOC_NOT_IN_QUOTA | KEY_ALLOC_BUILT_IN | KEY_ALLOC_BYPASS_RESTRICTION);
        if (IS_ERR(ref)) {
            pr_err("Problem loading in-kernel X.509 certificate (%ld)\n", PTR_ERR(ref));
        } else {
            // The description is read before key_ref_put, while this reference still holds the
            // key.
            pr_notice("Loaded X.509 cert '%s'\n", key_ref_to_ptr(ref)->description());
            key_ref_put(ref);
        }
        p += plen;
    }
    return 0;
}

} // namespace vorel
