#!/usr/bin/python3
# Writes messages.txt: DNS messages written by dnspython (an implementation independent of ours) for our parser.
#   name|message hex
import dns.message, dns.rrset, dns.flags, dns.rcode

out = []
q = dns.message.make_query("_zevo.example.test.", "TXT", id=4660)
out.append(("txt query", q))
r = dns.message.make_response(q)
r.answer.append(dns.rrset.from_text("_zevo.example.test.", 30, "IN", "CNAME", "other.example.test."))
r.answer.append(dns.rrset.from_text("other.example.test.", 30, "IN", "TXT", '"relay=https://r.example/" "second"', '"addr=1.2.3.4:5"'))
out.append(("cname then txt", r))
a = dns.message.make_response(dns.message.make_query("host.example.", "A", id=1))
a.answer.append(dns.rrset.from_text("host.example.", 60, "IN", "A", "192.0.2.7", "192.0.2.8"))
out.append(("two a records", a))
nx = dns.message.make_response(dns.message.make_query("missing.example.", "AAAA", id=2))
nx.set_rcode(dns.rcode.NXDOMAIN)
nx.authority.append(dns.rrset.from_text("example.", 60, "IN", "SOA", "ns.example. host.example. 1 2 3 4 5"))
out.append(("nxdomain with soa", nx))
with open("messages.txt", "w") as f:
    for name, m in out:
        f.write(name + "|" + m.to_wire().hex() + "\n")
