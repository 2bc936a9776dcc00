#!/usr/bin/env python3
"""Writes a package index of generated entries: gen_index.py ENTRIES VERSIONS ARTIFACTS OUT.

Every entry has a name (pkg-00000 ...), a description, a repository and VERSIONS published
versions, each with a commit, a tarball (URL and digest) and ARTIFACTS per-platform files.
One entry per line with no other blanks: the densest layout an index is likely to have, so
memory measured against the file's size is not flattered by indentation.
"""
import json
import random
import sys

PLATFORMS = ["linux-x86_64", "linux-aarch64", "macos-aarch64", "freebsd-x86_64", "windows-x86_64"]


def main():
    entries, versions, artifacts = (int(a) for a in sys.argv[1:4])
    out = sys.argv[4]
    rng = random.Random(20260101)

    def hexdigits(n):
        return "%0*x" % (n, rng.getrandbits(4 * n))

    with open(out, "w") as f:
        f.write('{"version":1,"libraries":[\n')
        for i in range(entries):
            name = "pkg-%05d" % i
            base = "https://pkg.example.invalid/%s" % name
            published = {}
            for v in range(versions):
                text = "%d.%d.%d" % (v // 4 + 1, v % 4, i % 7)
                published[text] = {
                    "commit": hexdigits(40),
                    "tarball": {"url": "%s/%s.tar.gz" % (base, text), "sha256": hexdigits(64)},
                    "artifacts": [
                        {
                            "platform": PLATFORMS[a % len(PLATFORMS)],
                            "url": "%s/%s/%s.tar.gz" % (base, text, PLATFORMS[a % len(PLATFORMS)]),
                            "sha256": hexdigits(64),
                        }
                        for a in range(artifacts)
                    ],
                }
            entry = {
                "name": name,
                "description": "Generated package number %d for the catalogue benchmark" % i,
                "repository": "https://git.example.invalid/pkgs/%s.git" % name,
                "type": "library" if i % 5 else "tool",
                "language": "vhdl" if i % 3 else "c",
                "versions": published,
            }
            f.write(json.dumps(entry, separators=(",", ":")))
            f.write(",\n" if i + 1 < entries else "\n")
        f.write("]}\n")


if __name__ == "__main__":
    main()
