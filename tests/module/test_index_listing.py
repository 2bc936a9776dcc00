"""The catalogue's listing and outdated check, through the test driver."""

import json



def lib(name, description="", **extra):
    return {"name": name, "description": description, **extra}


# --- catalogue listing --------------------------------------------------------------------------


def test_listing_groups_and_padding(driver, index_sources, local_index):
    exact = "n" * 28
    main = local_index("main", [
        lib("ip-a", "first ip core", type="ip-core"),
        lib("uart", "Serial port"),
        lib("arty", "Arty board", type="board"),
        lib("fmt", "Formatter", type="tool"),
        lib(exact, "touching"),
        lib("ip-b", "", type="ip-core"),
        lib("sim", "Simulator model", type="model"),
        lib("ip-c", "again", type="ip-core"),
        lib("nodesc"),
        lib("crc", "C checksum", language="c"),
    ])
    empty = local_index("empty", text='{"version": 2}')
    index_sources(("main", str(main)), ("empty", str(empty)))
    r = driver("index-list")
    assert (r.status, r.err) == (0, "")
    assert r.out.split("\n") == [
        "Index: main",
        "",
        "  Tools:",
        "    fmt                         Formatter",
        "",
        "  Libraries:",
        "    uart                        Serial port",
        f"    {exact}touching",
        "    nodesc",
        "    crc                         C checksum",
        "",
        "  Boards:",
        "    arty                        Arty board",
        "",
        "  ip-core:",
        "    ip-a                        first ip core",
        "    ip-b",
        "",
        "  model:",
        "    sim                         Simulator model",
        "",
        "  ip-core:",
        "    ip-c                        again",
        "",
        "Index: empty",
        "  (no libraries)",
        "",
    ]


def test_listing_filters(driver, index_sources, local_index):
    main = local_index("main", [
        lib("fmt", "Formatter", type="tool", language="c"),
        lib("uart", "Serial port"),
        lib("crc", "C checksum", language="c"),
        lib("arty", "Arty board", type="board"),
    ])
    other = local_index("other", [lib("pwm", "PWM")])
    index_sources(("main", str(main)), ("other", str(other)))
    assert driver("index-list", "library").out == (
        "Index: main\n\n  Libraries:\n"
        "    uart                        Serial port\n"
        "    crc                         C checksum\n"
        "\nIndex: other\n\n  Libraries:\n    pwm                         PWM\n")
    assert driver("index-list", "", "c").out == (
        "Index: main\n\n  Tools:\n    fmt                         Formatter\n"
        "\n  Libraries:\n    crc                         C checksum\n"
        "\nIndex: other\n")
    assert driver("index-list", "tool", "vhdl").out == "Index: main\n\nIndex: other\n"


def test_listing_without_indexes(driver, index_sources, local_index, tmp_path):
    index_sources(("gone", str(tmp_path / "nowhere")))
    r = driver("index-list")
    assert r.status == 0
    assert r.out == ("No indexes configured.\n"
                     "  Use 'felk index add <name> --url <url>' to add one.\n")


# --- outdated check ----------------------------------------------------------------------------


def test_outdated_check(driver, index_sources, local_index, workdir):
    versions = lambda *texts: {t: {"commit": f"c{t}"} for t in texts}  # noqa: E731
    first = local_index("first", [
        lib("uart", versions=versions("1.0", "1.2")),
        lib("spi", versions=versions("1.2", "1.3.0-rc1")),
        lib("bare"),
        lib("junk", versions=versions("latest")),
        lib("nolock", versions=versions("0.4")),
        lib("req", versions=versions("1.1")),
        lib("newer", versions=versions("1.0")),
    ])
    second = local_index("second", [lib("uart", versions=versions("5.0"))])
    index_sources(("first", str(first)), ("second", str(second)))
    entries = [("uart", "1.2.0"), ("spi", "1.2"), ("gone", "1.0"), ("bare", "1.0"),
               ("junk", "1.0"), ("nolock", ""), ("req", "^1.0"), ("newer", "9.0")]
    lock = workdir / "felk.lock.json"
    lock.write_text(json.dumps({"dependencies": [
        {"name": n, "version": v, "commit": "0" * 40} for n, v in entries]}))
    r = driver("index-outdated", lock)
    assert (r.status, r.err) == (0, "")
    assert r.out.splitlines() == [
        "Checking for outdated dependencies...",
        "  uart  [up to date: 1.2]",
        "  spi  [outdated: locked 1.2, latest 1.3.0-rc1]",
        "  gone  [not in index]",
        "  bare  [no version info in index]",
        "  junk  [no matching version]",
        "  nolock  [no locked version, latest: 0.4]",
        "  req  [version parse error]",
        "  newer  [up to date: 1.0]",
    ]


def test_outdated_check_of_an_empty_lock(driver, index_sources, local_index, workdir):
    index_sources(("first", str(local_index("first", [lib("uart")]))))
    r = driver("index-outdated", workdir / "no-such-lock.json")
    assert (r.status, r.out) == (0, "No dependencies in lock file.\n")
