#!/usr/bin/env python3
"""Builds the agent's embedded malware domain list from a domain blocklist.

Input: a blocklist in the filter-list text form ("!" comment lines, bare host lines,
"||host/path^$options" rules). Only bare host lines that are domain names become records;
address lines and URL rules are left out, since the agent matches the names that DNS
replies answer. Output: CSV with the header "Domain,Malware,Date added,Source", one
record per domain, lower case, sorted, line feeds only.

    gen_blackbook.py --input urlhaus-filter-online.txt --output agent/dplane/blackbook.csv
"""
import argparse
import re
import sys

LABEL = re.compile(r"^[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?$")
MALWARE = "malware_download"


def is_domain(host: str) -> bool:
    if len(host) > 253 or "." not in host:
        return False
    labels = host.split(".")
    if not all(LABEL.match(l) for l in labels):
        return False
    # A dotted quad is an address, not a name.
    return not all(l.isdigit() for l in labels)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--input", required=True)
    ap.add_argument("--output", required=True)
    args = ap.parse_args()

    title, date = None, None
    domains = set()
    with open(args.input, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line:
                continue
            if line.startswith("!"):
                m = re.match(r"!\s*Title:\s*(.+)$", line)
                if m:
                    title = m.group(1).strip()
                m = re.match(r"!\s*Updated:\s*(\d{4}-\d{2}-\d{2})", line)
                if m:
                    date = m.group(1)
                continue
            host = line.lower()
            if is_domain(host):
                domains.add(host)
    if not title or not date or not domains:
        print("input has no title, no update date or no domain lines", file=sys.stderr)
        return 1
    if "," in title or "\n" in title:
        print("title cannot be a CSV field: " + title, file=sys.stderr)
        return 1
    with open(args.output, "w", encoding="utf-8", newline="\n") as out:
        out.write("Domain,Malware,Date added,Source\n")
        for d in sorted(domains):
            out.write(f"{d},{MALWARE},{date},{title}\n")
    print(f"{len(domains)} domains written to {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
