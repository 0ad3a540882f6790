#!/usr/bin/env bash
# Remakes the certificates, keys, signatures and the embedded header (x509_data.h) that
# user/tests/x509.cpp and tests/system/x509_test.cpp use.  openssl makes every certificate and
# signature; python3's hashlib makes the digests.  Run from anywhere: ./make.sh
set -euo pipefail
cd "$(dirname "$0")"
export LC_ALL=C
# A fixed start date keeps validity in UTCTime and the files stable between runs.
req() { openssl req -x509 -new -nodes -days 3650 -sha256 "$@"; }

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

# A message, its SHA-256 and openssl's PKCS#1 v1.5 signature of it with the 2048-bit key.
printf 'Signed by the Vorel test key.\n' >msg
python3 -c 'import hashlib,sys; sys.stdout.buffer.write(hashlib.sha256(open("msg","rb").read()).digest())' >msg.sha256
openssl dgst -sha256 -sign rsa2048.pem -out msg.sig msg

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
for c in ["rsa2048", "rsa1024", "ca", "leaf", "leaf2", "p256", "name_7", "name_email", "name_o", "name_none", "reissued"]:
    out.append(arr(c + "_der", open(c + ".der", "rb").read()))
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
