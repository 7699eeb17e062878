#!/usr/bin/env python3
"""Independent oracle for the address intervals and complements of the Remote Desktop
access limit, built on Python's ipaddress module.

usage: rdp_oracle.py SEED COUNT

Prints COUNT JSON lines, one random address list each:
  {"entries": [...], "intervals": [[lo_hex, hi_hex, family] or null, ...],
   "ranges": [range text, ...]}
An entry is a single address or address/prefix. A single IPv4-mapped address counts as
IPv4; a network is IPv4 only when its address is dotted decimal. Ranges are the gaps
left by the entries, IPv4 first, each "lo-hi" or a lone address; IPv4-mapped addresses of
IPv6 ranges are written ::ffff:a.b.c.d.
"""
import ipaddress
import json
import random
import sys


def interval(entry):
    """(family, lo, hi) of an entry, or None."""
    if "%" in entry:
        return None  # zone suffixes are not entries
    try:
        if "/" in entry:
            address, length = entry.split("/", 1)
            if not (length.isascii() and length.isdigit()) or (len(length) > 1 and length[0] == "0"):
                return None
            ipaddress.ip_address(address)
            net = ipaddress.ip_network(entry, strict=False)
            return (net.version, int(net.network_address), int(net.broadcast_address))
        a = ipaddress.ip_address(entry)
    except ValueError:
        return None
    if a.version == 6 and a.ipv4_mapped is not None:
        return (4, int(a.ipv4_mapped), int(a.ipv4_mapped))
    return (a.version, int(a), int(a))


def text(family, value):
    if family == 4:
        return str(ipaddress.IPv4Address(value))
    a = ipaddress.IPv6Address(value)
    if a.ipv4_mapped is not None:
        return "::ffff:" + str(a.ipv4_mapped)
    return str(a)


def gaps(spans, family):
    top = (1 << (32 if family == 4 else 128)) - 1
    out, cur = [], 0
    for lo, hi in sorted(spans):
        if cur is None:
            break
        if lo > cur:
            out.append((cur, lo - 1))
        if hi + 1 > cur:
            cur = hi + 1 if hi < top else None
    if cur is not None:
        out.append((cur, top))
    return out


def complement(entries):
    ranges = []
    for family in (4, 6):
        spans = [(lo, hi) for f, lo, hi in filter(None, map(interval, entries)) if f == family]
        for lo, hi in gaps(spans, family):
            ranges.append(text(family, lo) if lo == hi else text(family, lo) + "-" + text(family, hi))
    return ranges


def v6_text(rng, value):
    """One of the many ways to write an IPv6 address."""
    groups = ["%x" % ((value >> (112 - 16 * i)) & 0xFFFF) for i in range(8)]
    style = rng.randrange(6)
    if style == 0:
        return str(ipaddress.IPv6Address(value))
    if style == 1:
        return ipaddress.IPv6Address(value).exploded.upper()
    if style == 2:  # the last 32 bits dotted
        return ":".join(groups[:6]) + ":" + str(ipaddress.IPv4Address(value & 0xFFFFFFFF))
    if style == 3:  # leading zeros kept on some groups
        return ":".join(g.zfill(rng.randrange(len(g), 5)) for g in groups)
    zero_runs = [(i, j) for i in range(8) for j in range(i + 1, 9) if all(g == "0" for g in groups[i:j])]
    if not zero_runs:
        return ":".join(groups)
    i, j = rng.choice(zero_runs)  # any run compressed, not only the longest
    return ":".join(groups[:i]) + "::" + ":".join(groups[j:])


def random_entry(rng):
    kind = rng.randrange(12)
    v4_cluster = lambda: (10 << 24) | rng.randrange(1 << 10)
    v6_cluster = lambda: (0x20010DB8 << 96) | rng.randrange(1 << 12)
    if kind == 0:
        return str(ipaddress.IPv4Address(v4_cluster()))
    if kind == 1:
        return "%s/%d" % (ipaddress.IPv4Address(v4_cluster()), rng.choice([22, 23, 24, 28, 30, 31, 32]))
    if kind == 2:
        return rng.choice(["0.0.0.0", "255.255.255.255", "0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1",
                           "255.255.255.254/31", str(ipaddress.IPv4Address(rng.randrange(1 << 32)))])
    if kind == 3:
        return v6_text(rng, v6_cluster())
    if kind == 4:
        return "%s/%d" % (v6_text(rng, v6_cluster()), rng.choice([116, 118, 120, 126, 127, 128]))
    if kind == 5:
        return rng.choice(["::", "::1", "::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fe80::/10",
                           "::/1", "8000::/1", "::ffff:0:0/96", "2001:db8::/32"])
    if kind == 6:
        mapped = "::ffff:" + str(ipaddress.IPv4Address(v4_cluster()))
        return mapped.upper() if rng.randrange(2) else mapped
    if kind == 7:
        return "::ffff:%s/%d" % (ipaddress.IPv4Address(v4_cluster()), rng.choice([96, 112, 120, 126, 128]))
    if kind == 8:
        return "::ffff:%x:%x" % (10 << 8, rng.randrange(1 << 10))  # mapped, hex tail
    if kind == 9:
        return rng.choice(["01.2.3.4", "1.2.3.256", "1.2.3.4/33", "10.0.0.0/024", "fe80::1%eth0",
                           "1::2::3", "::ffff:1.2.3.04", "1:2:3:4:5:6:7:8::", "x", "1.2.3.4/",
                           "::/129", "12345::1", "1.2.3.4/255.0.0.0", "1.2.3.4-1.2.3.5"])
    return str(ipaddress.IPv4Address(v4_cluster() + rng.randrange(-2, 3)))


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for _ in range(count):
        entries = [random_entry(rng) for _ in range(rng.randrange(0, 40))]
        intervals = []
        for e in entries:
            iv = interval(e)
            width = 8 if iv and iv[0] == 4 else 32
            intervals.append(None if iv is None else
                             ["%0*x" % (width, iv[1]), "%0*x" % (width, iv[2]), iv[0]])
        print(json.dumps({"entries": entries, "intervals": intervals, "ranges": complement(entries)}))


if __name__ == "__main__":
    main()
