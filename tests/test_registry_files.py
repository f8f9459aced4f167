"""Registry files that cannot be read, or are large: the host's own error or a complete
registry, never a partial one, and memory that follows the codes kept, not the file."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import quaymark.boxcode as boxcode

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "benchmarks"))
from pure_python import boxcode as plain  # noqa: E402

Registry = getattr(boxcode, "OwnerCodeRegistry", None)
pytestmark = pytest.mark.skipif(Registry is None, reason="OwnerCodeRegistry is not built yet")

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def counting_subclass():
    class Counted(Registry):
        built = 0

        def __init__(self, codes):
            type(self).built += 1
            super().__init__(codes)

    return Counted


def raised(fn, *args):
    with pytest.raises(Exception) as info:
        fn(*args)
    return info.value


def test_missing_file_and_directory_fail_as_open_does(tmp_path):
    for path in (tmp_path / "missing.txt", tmp_path):
        theirs = raised(plain.OwnerCodeRegistry.from_file, str(path))
        Counted = counting_subclass()
        ours = raised(Counted.from_file, str(path))
        assert type(ours) is type(theirs)
        assert (ours.errno, ours.filename) == (theirs.errno, theirs.filename)
        assert Counted.built == 0


def unreadable_path(tmp_path):
    """A path that open() refuses with a permission error, or None."""
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        # Root reads any file; a write-only kernel setting is refused even to root.
        for path in ("/proc/sys/vm/compact_memory", "/proc/sys/vm/drop_caches"):
            try:
                open(path).close()
            except PermissionError:
                return path
            except OSError:
                continue
        return None
    path = tmp_path / "locked.txt"
    path.write_text("MSCU\n")
    path.chmod(0)
    return str(path)


def test_unreadable_file_fails_with_the_permission_error(tmp_path):
    path = unreadable_path(tmp_path)
    if path is None:
        pytest.skip("running as root with no file that root may not read")
    Counted = counting_subclass()
    error = raised(Counted.from_file, path)
    assert type(error) is PermissionError and error.filename == path
    assert Counted.built == 0


@pytest.mark.parametrize("at", [0, 5, 4095, 4096, 8191, 8192, 500_000])
def test_invalid_utf8_anywhere_leaves_no_registry(tmp_path, at):
    good = b"".join(b"M%02dU\n" % (i % 100) for i in range(120_000))[:600_000]
    path = tmp_path / "bad.txt"
    path.write_bytes(good[:at] + b"\xc3\x28" + good[at:])
    theirs = raised(plain.OwnerCodeRegistry.from_file, str(path))
    Counted = counting_subclass()
    ours = raised(Counted.from_file, str(path))
    assert type(ours) is UnicodeDecodeError
    assert (ours.encoding, ours.reason) == (theirs.encoding, theirs.reason)
    assert Counted.built == 0


@pytest.mark.parametrize(
    "content",
    [
        b"",
        b"\xef\xbb\xbfMSCU\nGLD\n",
        b"MSCU\r\nTGH-U   # inline comment\r\n\r\n#MSKU\rmsku\r",
        b"MSCU MSKU\n  \t\n# only a comment\nCSQ\xc3\x9cU\n",
        b"\xe2\x80\x83GLD\xe2\x80\x83\n\xc2\xa0msk-u\n",
    ],
)
def test_small_files_give_the_registry_the_lines_give(tmp_path, content):
    path = tmp_path / "owners.txt"
    path.write_bytes(content)
    expected = plain.OwnerCodeRegistry.from_file(str(path)).codes
    for arg in (str(path), path, os.fsencode(path)):
        assert Registry.from_file(arg).codes == expected


def test_special_files(tmp_path):
    assert len(Registry.from_file(os.devnull)) == 0
    Counted = counting_subclass()
    registry = Counted.from_file(os.devnull)
    assert type(registry) is Counted and Counted.built == 1


def write_large_registry(path, size):
    """About `size` bytes of a registry file: 1,000 distinct codes behind long comments,
    comment lines and distinct lines that register nothing. Returns the codes it registers."""
    prefixes = [
        chr(65 + i // 676) + chr(65 + i // 26 % 26) + chr(65 + i % 26) for i in range(1000)
    ]
    codes = set()
    lines = []
    for i, prefix in enumerate(prefixes):
        if i % 10 == 0:
            lines.append(f"{prefix.lower()}   # three letters register U, J and Z")
            codes.update(prefix + c for c in "UJZ")
        else:
            category = "UJZ"[i % 3]
            lines.append(f"  {prefix}-{category}  # registered with the line operator")
            codes.add(prefix + category)
        lines.append("# " + "-" * 60)
    block = ("\n".join(lines) + "\n").encode()
    with open(path, "wb") as f:
        written = 0
        serial = 0
        while written < size:
            f.write(block)
            # Lines of their own, unlike any other, that the registry skips.
            junk = "".join(f"X{serial + k:07d}\r\n" for k in range(20_000)).encode()
            serial += 20_000
            f.write(junk)
            written += len(block) + len(junk)
    return codes


MEASURE = textwrap.dedent(
    """
    import gc, json, resource, sys
    import quaymark.boxcode as boxcode
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    registry = boxcode.OwnerCodeRegistry.from_file(sys.argv[1])
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    kept = sys.getsizeof(registry.codes) + sum(map(sys.getsizeof, registry.codes))
    json.dump({"grown": (after - before) * 1024, "kept": kept,
               "codes": sorted(registry.codes)}, sys.stdout)
    """
)


def test_a_50_mb_file_gives_the_complete_registry_in_little_memory(tmp_path):
    path = tmp_path / "large.txt"
    codes = write_large_registry(path, 50 * 2**20)
    assert path.stat().st_size >= 50 * 2**20
    run = subprocess.run(
        [sys.executable, "-c", MEASURE, str(path)], capture_output=True, text=True, check=True
    )
    measured = json.loads(run.stdout)
    assert set(measured["codes"]) == codes
    if SANITIZED:
        pytest.skip("the sanitizer's allocator keeps freed memory in quarantine")
    # Reading line by line keeps the codes and one buffer; keeping every line of the file
    # (or the whole file) would take hundreds of megabytes.
    assert measured["grown"] <= 4 * measured["kept"] + 16 * 2**20, measured["grown"]
