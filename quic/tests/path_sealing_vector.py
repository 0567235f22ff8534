#!/usr/bin/python3
# Produces the known-answer vector of path_sealing_test.cpp with an independent binding (Debian's python3-nacl),
# so the test checks our key derivation and sealing against code we did not write. Run by hand; the test only
# holds its output.
import nacl.bindings
import nacl.hash
import nacl.encoding

secret = bytes(range(32))
ctx = b"qvpathk1"


def kdf(subkey_id, length):
    # libsodium's crypto_kdf_derive_from_key: keyed BLAKE2b, salt = little-endian id, personal = context.
    return nacl.hash.blake2b(b"", digest_size=length, key=secret,
                             salt=subkey_id.to_bytes(8, "little") + bytes(8), person=ctx + bytes(8),
                             encoder=nacl.encoding.RawEncoder)


c2s, s2c, key_id = kdf(1, 32), kdf(2, 32), kdf(3, 16)[:8]
seq = 5
# CANDIDATES version 7 with 192.0.2.7:4000 and [2001:db8::1]:443.
body = (7).to_bytes(4, "big") + bytes([2]) + bytes([4, 192, 0, 2, 7]) + (4000).to_bytes(2, "big") \
    + bytes([6]) + bytes.fromhex("20010db8000000000000000000000001") + (443).to_bytes(2, "big")
header = bytes([0x2A, 0x51, 0x56, 0x50, 1, 5]) + key_id + seq.to_bytes(8, "big")
nonce = bytes(4) + seq.to_bytes(8, "big")
sealed = nacl.bindings.crypto_aead_chacha20poly1305_ietf_encrypt(body, header, nonce, c2s)
print("client_to_server", c2s.hex())
print("server_to_client", s2c.hex())
print("key_id", key_id.hex())
print("packet", (header + sealed).hex())
