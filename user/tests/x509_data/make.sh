#!/usr/bin/env bash
# Remakes the certificates, keys, signatures and the embedded header (x509_data.h) that
# user/tests/x509.cpp and tests/system/x509_test.cpp use.  openssl makes every certificate and
# signature; python3's hashlib makes the digests.  Run from anywhere: ./make.sh
set -euo pipefail
cd "$(dirname "$0")"
export LC_ALL=C
# A fixed start date keeps validity in UTCTime and the files stable between runs.
req() { openssl req -x509 -new -nodes -days 3650 -sha256 "$@"; }

# "./make.sh messages" remakes only the PKCS#7 messages and the header, over the certificates
# and keys already here.
if [ "${1:-}" != messages ]; then

# RSA 2048, self-signed, with a subject key identifier (openssl's default extensions).
openssl genrsa -out rsa2048.pem 2048 2>/dev/null
req -key rsa2048.pem -subj "/O=Vorel/CN=Module signing" -outform DER -out rsa2048.der
# RSA 1024, self-signed, without extensions (so without a subject key identifier).
openssl genrsa -out rsa1024.pem 1024 2>/dev/null
openssl req -new -key rsa1024.pem -subj "/O=Vorel Labs/CN=Vorel Labs boot key" -out rsa1024.csr
openssl x509 -req -in rsa1024.csr -signkey rsa1024.pem -days 3650 -sha256 -outform DER -out rsa1024.der 2>/dev/null
# A certificate authority and a leaf it signed, and a second authority's leaf.
openssl genrsa -out ca.pem 2048 2>/dev/null
req -key ca.pem -subj "/O=Vorel/CN=Vorel CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,digitalSignature" -outform DER -out ca.der
openssl genrsa -out leaf.pem 2048 2>/dev/null
openssl req -new -key leaf.pem -subj "/O=Vorel/CN=Vorel leaf" -out leaf.csr
printf 'subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always,issuer:always\nkeyUsage=digitalSignature\n' >leaf.ext
openssl x509 -req -in leaf.csr -CA ca.der -CAform DER -CAkey ca.pem -set_serial 0x1234 -days 3650 -sha256 \
    -extfile leaf.ext -outform DER -out leaf.der 2>/dev/null
openssl genrsa -out ca2.pem 2048 2>/dev/null
req -key ca2.pem -subj "/O=Other/CN=Other CA" -addext "basicConstraints=critical,CA:TRUE" -outform PEM -out ca2.crt
openssl x509 -req -in leaf.csr -CA ca2.crt -CAkey ca2.pem -set_serial 0x5678 -days 3650 -sha256 \
    -extfile leaf.ext -outform DER -out leaf2.der 2>/dev/null
# P-256.
openssl ecparam -name prime256v1 -genkey -noout -out p256.pem
req -key p256.pem -subj "/CN=Vorel P-256" -outform DER -out p256.der
# Names: a commonName sharing its first 7 bytes with the organizationName, an email address
# alone, an organizationName alone and a name with none of the three.
name() { req -key p256.pem -subj "$1" -outform DER -out "$2"; }
name "/O=Example Org/CN=Example Corp" name_7.der
name "/emailAddress=keys@vorel.example" name_email.der
name "/O=Vorel Only" name_o.der
name "/C=GB" name_none.der
# A self-issued certificate whose authority key identifier names its own key but the serial of
# an earlier certificate of the same name and key.
req -key rsa1024.pem -subj "/CN=Vorel reissued" -set_serial 1 -outform PEM -out reissue_ca.crt
openssl req -new -key rsa1024.pem -subj "/CN=Vorel reissued" -out reissue.csr
printf 'subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always,issuer:always\n' >reissue.ext
openssl x509 -req -in reissue.csr -CA reissue_ca.crt -CAkey rsa1024.pem -set_serial 2 -days 3650 -sha256 \
    -extfile reissue.ext -outform DER -out reissued.der 2>/dev/null
rm -f reissue_ca.crt reissue.csr reissue.ext
rm -f rsa1024.csr leaf.csr leaf.ext ca2.crt ca2.pem

fi

# A message, its SHA-256 and openssl's PKCS#1 v1.5 signature of it with the 2048-bit key.
printf 'Signed by the Vorel test key.\n' >msg
python3 -c 'import hashlib,sys; sys.stdout.buffer.write(hashlib.sha256(open("msg","rb").read()).digest())' >msg.sha256
openssl dgst -sha256 -sign rsa2048.pem -out msg.sig msg

# PKCS#7 (CMS SignedData) messages over p7_data, detached, made by openssl cms:
#   p7_noattr.p7s   signed by the CA, without authenticated attributes
#   p7_attr.p7s     signed by the CA, with openssl's authenticated attributes but for the
#                   S/MIME capabilities (which only Authenticode messages may carry)
#   p7_smimecap.p7s the same with openssl's S/MIME capabilities
#   p7_leaf.p7s     signed by the CA's leaf, which the message carries, without attributes
#   p7_nocerts.p7s  as p7_noattr.p7s, but the message carries no certificate
#   p7_expired.p7s  with attributes, signed by expired.der: a certificate of the leaf's key the
#                   CA issued for 2020 only, so the signing time lies after its validity
#   p7_mixed.p7s    p7_attr.p7s with p7_noattr.p7s's signer info added: one signer info with
#                   authenticated attributes and one without
printf 'Signed content for the PKCS#7 checks.\n' >p7_data
tmp=$(mktemp -d)
openssl x509 -inform DER -in ca.der -out "$tmp/ca.crt"
openssl x509 -inform DER -in leaf.der -out "$tmp/leaf.crt"
cms() { openssl cms -sign -binary -outform DER -in p7_data "$@"; }
cms -noattr -signer "$tmp/ca.crt" -inkey ca.pem -out p7_noattr.p7s
cms -nosmimecap -signer "$tmp/ca.crt" -inkey ca.pem -out p7_attr.p7s
cms -signer "$tmp/ca.crt" -inkey ca.pem -out p7_smimecap.p7s
cms -noattr -signer "$tmp/leaf.crt" -inkey leaf.pem -out p7_leaf.p7s
cms -noattr -nocerts -signer "$tmp/ca.crt" -inkey ca.pem -out p7_nocerts.p7s
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=%s/index\nnew_certs_dir=%s\nserial=%s/serial\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\norganizationName=optional\ncommonName=supplied\n' \
    "$tmp" "$tmp" "$tmp" >"$tmp/ca.cnf"
: >"$tmp/index"
echo 4242 >"$tmp/serial"
openssl req -new -key leaf.pem -subj "/O=Vorel/CN=Vorel expired" -out "$tmp/expired.csr"
openssl ca -batch -config "$tmp/ca.cnf" -cert "$tmp/ca.crt" -keyfile ca.pem -in "$tmp/expired.csr" \
    -startdate 200101000000Z -enddate 210101000000Z -notext -out "$tmp/expired.crt" 2>/dev/null
openssl x509 -in "$tmp/expired.crt" -outform DER -out expired.der
cms -nosmimecap -signer "$tmp/expired.crt" -inkey leaf.pem -out p7_expired.p7s
rm -rf "$tmp"
python3 - <<'PY'
# DER surgery: one element's header and contents.
def tlv(b, at):
    n = b[at + 1]
    if n < 0x80:
        return at + 2, n
    k = n & 0x7f
    return at + 2 + k, int.from_bytes(b[at + 2:at + 2 + k], "big")
def hdr(tag, n):
    if n < 0x80:
        return bytes([tag, n])
    l = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(l)]) + l
def children(b, at):
    start, n = tlv(b, at)
    out, p = [], start
    while p < start + n:
        s, m = tlv(b, p)
        out.append(b[p:s + m])
        p = s + m
    return out
def signed_data(msg):
    ci = children(msg, 0)          # contentType, [0]
    return children(ci[1], 0)[0]   # the SignedData
def signer_infos(msg):
    return children(signed_data(msg), 0)[-1]
a, b = open("p7_attr.p7s", "rb").read(), open("p7_noattr.p7s", "rb").read()
sd = children(signed_data(a), 0)
infos = children(signer_infos(a), 0) + children(signer_infos(b), 0)
sd[-1] = hdr(0x31, sum(map(len, infos))) + b"".join(infos)
body = b"".join(sd)
sd = hdr(0x30, len(body)) + body
ct = children(a, 0)[0]
inner = ct + hdr(0xa0, len(sd)) + sd
open("p7_mixed.p7s", "wb").write(hdr(0x30, len(inner)) + inner)
PY
openssl asn1parse -inform DER -in p7_mixed.p7s >/dev/null

# What openssl prints of each certificate: subject, key identifier, serial.
for c in rsa2048 rsa1024 ca leaf p256; do
  openssl x509 -inform DER -in $c.der -noout -subject -ext subjectKeyIdentifier -serial -nameopt multiline,utf8 >$c.txt
done

python3 - <<'PY'
import re
def arr(name, data):
    body = ",".join("0x%02x" % b for b in data)
    return "constexpr unsigned char %s[] = {%s};\n" % (name, body)
def fields(txt):
    t = open(txt).read()
    o = re.search(r"organizationName\s*=\s*(.*)", t)
    cn = re.search(r"commonName\s*=\s*(.*)", t)
    ski = re.search(r"X509v3 Subject Key Identifier:\s*\n\s*([0-9A-F:]+)", t)
    serial = re.search(r"serial=([0-9A-F]+)", t).group(1)
    return (o.group(1).strip() if o else None, cn.group(1).strip(), ski.group(1).replace(":", "").lower() if ski else None,
            serial.lower())
out = ["// Made by make.sh with openssl: do not edit.\n#pragma once\n\n"]
for c in ["rsa2048", "rsa1024", "ca", "leaf", "leaf2", "p256", "name_7", "name_email", "name_o", "name_none", "reissued",
          "expired"]:
    out.append(arr(c + "_der", open(c + ".der", "rb").read()))
for c in ["noattr", "attr", "smimecap", "leaf", "nocerts", "expired", "mixed"]:
    out.append(arr("p7_" + c, open("p7_" + c + ".p7s", "rb").read()))
out.append(arr("p7_data", open("p7_data", "rb").read()))
import hashlib
out.append(arr("p7_data_sha256", hashlib.sha256(open("p7_data", "rb").read()).digest()))
for c in ["rsa2048", "rsa1024", "ca", "leaf", "p256"]:
    o, cn, ski, serial = fields(c + ".txt")
    if o is None or cn.startswith(o):
        name = cn
    else:
        name = o + ": " + cn
    ident = ski if ski else (serial if len(serial) % 2 == 0 else "0" + serial)
    out.append('constexpr char %s_desc[] = "%s: %s";\n' % (c, name, ident))
    out.append('constexpr char %s_skid[] = "%s";\n' % (c, ski or ""))
out.append(arr("msg_sha256", open("msg.sha256", "rb").read()))
out.append(arr("msg_sig", open("msg.sig", "rb").read()))
open("x509_data.h", "w").write("".join(out))
PY
