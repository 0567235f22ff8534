#!/usr/bin/python3
# Writes records.txt: signed endpoint records made with PyNaCl and dnspython (Debian's python3-nacl and
# python3-dnspython), an implementation independent of ours. Run by hand; the output is committed.
#   name|seed hex|ttl|timestamp|attribute strings joined by \x1f|DNS message hex|relay payload hex
import dns.message, dns.rrset, dns.flags, dns.name, dns.rdatatype, dns.rdataclass, dns.rdtypes.ANY.TXT
import nacl.signing

ALPHABET = "ybndrfg8ejkmcpqxot1uwisza345h769"

def zbase32(data: bytes) -> str:
    bits = "".join(f"{b:08b}" for b in data)
    bits += "0" * (-len(bits) % 5)
    return "".join(ALPHABET[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5))

def record(seed: bytes, ttl: int, ts: int, attrs):
    key = nacl.signing.SigningKey(seed)
    pub = bytes(key.verify_key)
    name = dns.name.from_text(f"_zevo.{zbase32(pub)}", origin=dns.name.root)
    m = dns.message.Message(id=0)
    m.flags = dns.flags.QR
    # One RRset per attribute keeps the records in attribute order (an RRset is a set).
    for a in attrs:
        m.answer.append(dns.rrset.from_text_list(name, ttl, "IN", "TXT", ['"' + a.replace('\\', '\\\\').replace('"', '\\"') + '"']))
    wire = m.to_wire()
    signed = b"3:seqi" + str(ts).encode() + b"e1:v" + str(len(wire)).encode() + b":" + wire
    sig = key.sign(signed).signature
    return wire, sig + ts.to_bytes(8, "big") + wire

cases = [
    ("empty", bytes(range(32)), 30, 42, []),
    ("relay only", bytes([7] * 32), 30, 1700000000000000, ["relay=https://relay.example/"]),
    ("relay and two addrs", bytes([9] * 32), 300, 1, ["relay=https://relay.example/", "addr=192.0.2.1:4433", "addr=[2001:db8::1]:7"]),
    ("user data", bytes([1] * 32), 0, 18446744073709551615, ["addr=10.0.0.1:1", "user-data=hello \"world\""]),
    ("custom addr", bytes([200] * 32), 65535, 99, ["addr=ff_0a0b"]),
]
with open("records.txt", "w") as out:
    for name, seed, ttl, ts, attrs in cases:
        wire, payload = record(seed, ttl, ts, attrs)
        out.write("|".join([name, seed.hex(), str(ttl), str(ts), "\x1f".join(attrs), wire.hex(), payload.hex()]) + "\n")
