// The OID registry: the object identifiers the certificate and message parsers know, by a
// small index, and the dotted form of any identifier for messages.
#pragma once

#include <vorel/types.h>

namespace vorel {

// Registry indices; OID__NR stands for an identifier that is not registered.
enum OID : int {
    // Without initialisers the entries count up from 0, so this one has the value 0. A zeroed OID
    // variable therefore names a registered identifier; "none" has to be set as OID__NR.
    OID_id_dsa_with_sha1, // 1.2.840.10030.4.3
    OID_id_dsa, // 1.2.840.10040.4.1
    // In DER content octets this is 2a 86 48 ce 3d 02 01. The first two arcs share one octet, 1 *
    // 40 + 2 = 0x2a, and larger arcs go out in base 128 with the top bit set on all but the last
    // octet: 840 = 6 * 128 + 72 gives 86 48. look_up_OID takes these seven octets, parse_OID the
    // same with 06 07 in front.
    OID_id_ecPublicKey, // 1.2.840.10045.2.1
    OID_id_prime192v1, // 1.2.840.10045.3.1.1
    OID_id_prime256v1, // 1.2.840.10045.3.1.7
    OID_id_ecdsa_with_sha1, // 1.2.840.10045.4.1
    OID_id_ecdsa_with_sha224, // 1.2.840.10045.4.3.1
    OID_id_ecdsa_with_sha256, // 1.2.840.10045.4.3.2
    OID_id_ecdsa_with_sha384, // 1.2.840.10045.4.3.3
    OID_id_ecdsa_with_sha512, // 1.2.840.10045.4.3.4
    OID_rsaEncryption, // 1.2.840.113549.1.1.1
    OID_sha1WithRSAEncryption, // 1.2.840.113549.1.1.5
    // The digest order differs between families: SHA-224 comes last here but ahead of SHA-256 in
    // the ECDSA group. No single index offset leads from a signature entry to its digest: it is 31
    // for RSA with SHA-256 (12 to 43), but 36 for ECDSA with SHA-256 (7 to 43).
    OID_sha256WithRSAEncryption, // 1.2.840.113549.1.1.11
    OID_sha384WithRSAEncryption, // 1.2.840.113549.1.1.12
    OID_sha512WithRSAEncryption, // 1.2.840.113549.1.1.13
    OID_sha224WithRSAEncryption, // 1.2.840.113549.1.1.14
    OID_data, // 1.2.840.113549.1.7.1
    OID_signed_data, // 1.2.840.113549.1.7.2
    OID_email_address, // 1.2.840.113549.1.9.1
    OID_contentType, // 1.2.840.113549.1.9.3
    OID_messageDigest, // 1.2.840.113549.1.9.4
    OID_signingTime, // 1.2.840.113549.1.9.5
    OID_smimeCapabilites, // 1.2.840.113549.1.9.15
    OID_smimeAuthenticatedAttrs, // 1.2.840.113549.1.9.16.2.11
    // Differs from OID_krb5 in the fourth arc only, 48018 being 113554 - 65536. The two have
    // separate indices, so code that accepts either must test for both.
    OID_mskrb5, // 1.2.840.48018.1.2.2
    OID_krb5, // 1.2.840.113554.1.2.2
    // The octets of OID_krb5 followed by 03, so a match has to compare the length as well as the
    // shared octets.
    OID_krb5u2u, // 1.2.840.113554.1.2.2.3
    OID_msIndirectData, // 1.3.6.1.4.1.311.2.1.4
    OID_msStatementType, // 1.3.6.1.4.1.311.2.1.11
    OID_msSpOpusInfo, // 1.3.6.1.4.1.311.2.1.12
    OID_msPeImageDataObjId, // 1.3.6.1.4.1.311.2.1.15
    OID_msIndividualSPKeyPurpose, // 1.3.6.1.4.1.311.2.1.21
    OID_msOutlookExpress, // 1.3.6.1.4.1.311.16.4
    OID_ntlmssp, // 1.3.6.1.4.1.311.2.2.10
    OID_negoex, // 1.3.6.1.4.1.311.2.2.30
    OID_spnego, // 1.3.6.1.5.5.2
    OID_IAKerb, // 1.3.6.1.5.2.5
    OID_PKU2U, // 1.3.5.1.5.2.7
    OID_Scram, // 1.3.6.1.5.5.14
    OID_certAuthInfoAccess, // 1.3.6.1.5.5.7.1.1
    OID_sha1, // 1.3.14.3.2.26
    // The NIST curves are not contiguous: P-256 is OID_id_prime256v1, at index 4, while this one
    // is at 41.
    OID_id_ansip384r1, // 1.3.132.0.34
    OID_id_ansip521r1, // 1.3.132.0.35
    OID_sha256, // 2.16.840.1.101.3.4.2.1
    OID_sha384, // 2.16.840.1.101.3.4.2.2
    OID_sha512, // 2.16.840.1.101.3.4.2.3
    OID_sha224, // 2.16.840.1.101.3.4.2.4
    // The indices run on where the last arc has gaps (surname is 4, countryName 6), so an arc
    // can't be computed from an index.
    OID_commonName, // 2.5.4.3
    OID_surname, // 2.5.4.4
    OID_countryName, // 2.5.4.6
    OID_locality, // 2.5.4.7
    OID_stateOrProvinceName, // 2.5.4.8
    OID_organizationName, // 2.5.4.10
    OID_organizationUnitName, // 2.5.4.11
    OID_title, // 2.5.4.12
    OID_description, // 2.5.4.13
    OID_name, // 2.5.4.41
    OID_givenName, // 2.5.4.42
    OID_initials, // 2.5.4.43
    OID_generationalQualifier, // 2.5.4.44
    OID_subjectKeyIdentifier, // 2.5.29.14
    OID_keyUsage, // 2.5.29.15
    OID_subjectAltName, // 2.5.29.17
    OID_issuerAltName, // 2.5.29.18
    OID_basicConstraints, // 2.5.29.19
    OID_crlDistributionPoints, // 2.5.29.31
    OID_certPolicies, // 2.5.29.32
    OID_authorityKeyIdentifier, // 2.5.29.35
    OID_extKeyUsage, // 2.5.29.37
    // From here on the entries no longer continue the numeric order above, so a search by value
    // can't rely on the enum order.
    OID_NetlogonMechanism, // 1.2.752.43.14.2
    OID_appleLocalKdcSupported, // 1.2.752.43.14.3
    OID_gostCPSignA, // 1.2.643.2.2.35.1
    OID_gostCPSignB, // 1.2.643.2.2.35.2
    OID_gostCPSignC, // 1.2.643.2.2.35.3
    OID_gost2012PKey256, // 1.2.643.7.1.1.1.1
    OID_gost2012PKey512, // 1.2.643.7.1.1.1.2
    // The last arc counts from 2 here and in the signatures but from 1 in the keys: a final 2
    // means 256 bits here and 512 bits in OID_gost2012PKey512.
    OID_gost2012Digest256, // 1.2.643.7.1.1.2.2
    OID_gost2012Digest512, // 1.2.643.7.1.1.2.3
    OID_gost2012Signature256, // 1.2.643.7.1.1.3.2
    OID_gost2012Signature512, // 1.2.643.7.1.1.3.3
    OID_gostTC26Sign256A, // 1.2.643.7.1.2.1.1.1
    OID_gostTC26Sign256B, // 1.2.643.7.1.2.1.1.2
    OID_gostTC26Sign256C, // 1.2.643.7.1.2.1.1.3
    OID_gostTC26Sign256D, // 1.2.643.7.1.2.1.1.4
    OID_gostTC26Sign512A, // 1.2.643.7.1.2.1.2.1
    OID_gostTC26Sign512B, // 1.2.643.7.1.2.1.2.2
    OID_gostTC26Sign512C, // 1.2.643.7.1.2.1.2.3
    OID_sm2, // 1.2.156.10197.1.301
    OID_sm3, // 1.2.156.10197.1.401
    OID_SM2_with_SM3, // 1.2.156.10197.1.501
    OID_sm3WithRSAEncryption, // 1.2.156.10197.1.504
    OID_TPMLoadableKey, // 2.23.133.10.1.3
    OID_TPMImportableKey, // 2.23.133.10.1.4
    OID_TPMSealedData, // 2.23.133.10.1.5
    // The SHA-3 digests lie apart from the SHA-2 ones, so a range test from OID_sha256 to
    // OID_sha224 leaves them out.
    OID_sha3_256, // 2.16.840.1.101.3.4.2.8
    OID_sha3_384, // 2.16.840.1.101.3.4.2.9
    OID_sha3_512, // 2.16.840.1.101.3.4.2.10
    OID_id_ecdsa_with_sha3_256, // 2.16.840.1.101.3.4.3.10
    OID_id_ecdsa_with_sha3_384, // 2.16.840.1.101.3.4.3.11
    OID_id_ecdsa_with_sha3_512, // 2.16.840.1.101.3.4.3.12
    OID_id_rsassa_pkcs1_v1_5_with_sha3_256, // 2.16.840.1.101.3.4.3.14
    OID_id_rsassa_pkcs1_v1_5_with_sha3_384, // 2.16.840.1.101.3.4.3.15
    OID_id_rsassa_pkcs1_v1_5_with_sha3_512, // 2.16.840.1.101.3.4.3.16
    // One identifier serves for both the key and the signature in ML-DSA, with no digest named in
    // it.
    OID_id_ml_dsa_44, // 2.16.840.1.101.3.4.3.17
    OID_id_ml_dsa_65, // 2.16.840.1.101.3.4.3.18
    OID_id_ml_dsa_87, // 2.16.840.1.101.3.4.3.19
    // Must stay last: its value is the number of entries above, 106, so registered indices are 0
    // to 105 and an array indexed by OID needs OID__NR elements.
    OID__NR
};

// The index of the identifier whose DER content octets (no tag or length) are data.
OID look_up_OID(const void *data, size_t datasize);
// A whole DER element (tag 0x06, one length byte): 0 with its index in *oid, or -EBADMSG.
int parse_OID(const void *data, size_t datasize, OID *oid);
// The dotted form of the content octets in buffer: the characters written, -EBADMSG for an
// empty or cut identifier (after writing "(bad)"), or -ENOBUFS when it does not fit.
int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize);

} // namespace vorel
