"""The starter index shipped with felk, as the catalogue reads it (through the test driver)."""

import json
import re

from conftest import ROOT

STARTER = ROOT / "share" / "felk" / "index" / "index.json"


def starter_entries():
    return json.loads(STARTER.read_text())["libraries"]


def test_every_starter_entry_is_a_real_release(driver, index_sources):
    index_sources(("starter", STARTER.parent))
    r = driver("index-entries")
    assert (r.status, r.err) == (0, "")
    entries = {}
    for line in r.out.splitlines():
        kind, *fields = line.split("\t")
        if kind == "lib":
            name, kind_of, language, repository = fields
            assert (kind_of, language) == ("library", "vhdl"), name
            assert re.fullmatch(r"https://\S+\.git", repository), name
            entries[name] = []
        else:
            entries[name].append(fields)
    assert sorted(entries) == sorted(e["name"] for e in starter_entries())
    for name, versions in entries.items():
        assert versions, name
        for text, commit, read in versions:
            assert re.fullmatch(r"[0-9a-f]{40}", commit), (name, text)
            assert read != "-" and not read.startswith("0.0.0"), (name, text)
