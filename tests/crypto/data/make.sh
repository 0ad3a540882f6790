#!/bin/sh
# Makes the RSA test data with openssl (run from this directory; the outputs are kept in the
# tree, so the tests never need to generate keys).
#   rsaN.der        RSAPrivateKey (DER) of an N-bit key;  rsaN.pub.der  its RSAPublicKey
#   rsaN.txt        `openssl rsa -text` of the key (the numbers the parser must find)
#   msg             a message; msg.sha256.sig, msg.sha1.sig: `openssl dgst -sign` with rsa2048
#   block           256 bytes below the 2048-bit modulus; block.enc: its raw (unpadded) encryption
#   cert.der        a self-signed certificate of rsa2048; cert.serial: `openssl x509 -serial`
#   msg.p7s         `openssl smime -sign -binary -noattr -md sha256` of msg by cert.der
#   msg.attr.p7s    the same with openssl's authenticated attributes
#   cert2.der       a certificate of rsa1024 issued by cert.der, whose authority key identifier
#                   holds the key identifier, the issuer's name and its serial
#   rsa2048.pem     the 2048-bit key in PEM, for the tests that run openssl themselves
set -e
for bits in 1024 2048 4096; do
  openssl genrsa -traditional -out rsa$bits.pem $bits 2>/dev/null
  openssl rsa -in rsa$bits.pem -traditional -outform DER -out rsa$bits.der
  openssl rsa -in rsa$bits.pem -RSAPublicKey_out -outform DER -out rsa$bits.pub.der
  openssl rsa -in rsa$bits.pem -text -noout >rsa$bits.txt
done
head -c 3000 /dev/urandom >msg
openssl dgst -sha256 -sign rsa2048.pem -out msg.sha256.sig msg
openssl dgst -sha1 -sign rsa2048.pem -out msg.sha1.sig msg
{ printf '\001'; head -c 255 /dev/urandom; } >block
openssl rsa -in rsa2048.pem -RSAPublicKey_out -out rsa2048.pub.pem
openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:none -pubin -keyform PEM -inkey rsa2048.pub.pem -in block -out block.enc
openssl req -x509 -new -key rsa2048.pem -subj "/CN=vorel test/O=Vorel" -days 3650 -sha256 \
  -set_serial 0x0123456789abcdef01 -out cert.pem
openssl x509 -in cert.pem -outform DER -out cert.der
openssl x509 -in cert.pem -noout -serial >cert.serial
openssl smime -sign -binary -noattr -md sha256 -outform DER -in msg -signer cert.pem -inkey rsa2048.pem -out msg.p7s
openssl smime -sign -binary -md sha256 -outform DER -in msg -signer cert.pem -inkey rsa2048.pem -out msg.attr.p7s
printf 'authorityKeyIdentifier=keyid:always,issuer:always\nsubjectKeyIdentifier=hash\n' >cert2.ext
openssl req -new -key rsa1024.pem -subj "/C=NL/CN=vorel leaf" -out cert2.csr
openssl x509 -req -in cert2.csr -CA cert.pem -CAkey rsa2048.pem -set_serial 77 -days 3650 -sha256 \
  -extfile cert2.ext -outform DER -out cert2.der
rm -f rsa1024.pem rsa4096.pem rsa2048.pub.pem cert.pem cert2.csr cert2.ext
