"""The owner-code registry: construction, the registry file, queries."""

import inspect
import os
import random
import string
import subprocess
import sys
from pathlib import Path

import pytest

import quaymark.boxcode as boxcode

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))
from pure_python import boxcode as plain  # noqa: E402

Registry = boxcode.OwnerCodeRegistry


@pytest.mark.parametrize(
    "entries, codes",
    [
        (["mscu", "MSC", " GLD-U ", "XX", "ABCD", "", None], {"MSCU", "MSCJ", "MSCZ", "GLDU"}),
        ([], set()),
        ("MSCU", set()),  # a single text is iterated character by character
        (iter(["tem", "TEMU"]), {"TEMU", "TEMJ", "TEMZ"}),
        ({"MSKU": 1, "MSK": 2}, {"MSKU", "MSKJ", "MSKZ"}),
        (["MSCU MSKU", "MS1U", "MSCUU", "\u00c4BCU", "ms\u00a0cu", "ABC\u0131"], {"MSCU"}),
        (["\u00dfu"], {"SSUU", "SSUJ", "SSUZ"}),  # upper-cases to three letters
        (["0", False, (), "GLD"], {"GLDU", "GLDJ", "GLDZ"}),  # values that test false are ""
    ],
)
def test_construction(entries, codes):
    registry = Registry(entries)
    assert type(registry.codes) is set
    assert registry.codes == codes
    assert len(registry) == len(codes)
    assert bool(registry) is bool(codes)


@pytest.mark.parametrize("entries", [[5], ["MSCU", 1.5], [b"MSCU"], 5, None])
def test_construction_fails_with_the_hosts_error(entries):
    with pytest.raises(TypeError) as ours:
        Registry(entries)
    with pytest.raises(TypeError) as theirs:
        plain.OwnerCodeRegistry(entries)
    assert str(ours.value) == str(theirs.value)


def test_signatures_and_kinds():
    assert str(inspect.signature(Registry)) == "(codes)"
    assert str(inspect.signature(Registry.from_file)) == "(path: 'str') -> 'OwnerCodeRegistry'"
    assert isinstance(inspect.getattr_static(Registry, "from_file"), classmethod)
    assert Registry.__module__ == "quaymark.boxcode" and Registry.__qualname__ == "OwnerCodeRegistry"
    assert type(Registry) is type and Registry.__bases__ == (object,)
    assert Registry.__doc__
    assert list(vars(Registry))[:6] == [
        "__init__", "from_file", "__len__", "__contains__", "is_registered", "prefixes_allowing"
    ]


REGISTRY = Registry(["MSCU", "MSKU", "GLDU"])


@pytest.mark.parametrize(
    "code, registered",
    [
        ("MSCU", True),
        ("gldu", True),
        ("gld-u", True),
        (" G L D U\n", True),
        ("GLUU", False),
        ("GLD", False),  # only 4-character codes are stored
        (None, False),
        ("", False),
    ],
)
def test_is_registered_and_membership(code, registered):
    assert REGISTRY.is_registered(code) is registered
    assert (code in REGISTRY) is registered
    assert REGISTRY.__contains__(code) is registered


def test_queries_read_the_codes_set_as_it_is_now():
    registry = Registry(["MSCU"])
    registry.codes.add("")
    registry.codes.add("XY")
    registry.codes.add("GLDX")
    assert len(registry) == 4
    assert registry.is_registered(None) is True  # "" is in the set now
    assert registry.is_registered("gldx") is True
    assert registry.prefixes_allowing(0, "") == {"M", "G"}  # "XY" and "" are not 4 long
    registry.codes = frozenset({"TEMU"})
    assert registry.is_registered("TEMU") and len(registry) == 1
    registry.codes = ["TEMU", "TEMJ"]  # any collection: its len, `in` and iteration
    assert "temj" in registry and len(registry) == 2
    assert registry.prefixes_allowing(3, "TEM") == {"U", "J"}
    del registry.codes
    with pytest.raises(AttributeError):
        registry.is_registered("TEMU")
    with pytest.raises(AttributeError):
        len(registry)


@pytest.mark.parametrize(
    "position, prefix, result",
    [
        (0, "", {"M", "G"}),
        (0, None, {"M", "G"}),
        (2, "ms", {"C", "K"}),
        (2, "M", set()),  # prefix length differs from position
        (3, "GLD", {"U"}),
        (3, "g-l d", {"U"}),
        (1, "X", set()),
        (1, "M", {"S"}),
        (4, "MSKJ", set()),
        (5, "MSCUX", set()),
        (-1, "", set()),
        (True, "m", {"S"}),  # True == 1
        (2, "GL", {"D"}),
        ("1", "M", set()),  # 1 != "1"
        (10**30, "M", set()),
    ],
)
def test_prefixes_allowing(position, prefix, result):
    assert REGISTRY.prefixes_allowing(position, prefix) == result
    assert plain.OwnerCodeRegistry(["MSCU", "MSKU", "GLDU"]).prefixes_allowing(
        position, prefix
    ) == result


def host_error(fn, *args):
    with pytest.raises(Exception) as info:
        fn(*args)
    return type(info.value), str(info.value)


@pytest.mark.parametrize(
    "codes, position, prefix",
    [
        ({"MSCU"}, 4, "MSCU"),  # a 4-character code has no index 4
        ({"MSCU"}, 1.0, "M"),  # code[1.0]
        ({"MSCU"}, 0, 5),
        ({"MSCU", 5}, 9, "M"),  # len(5)
        ({("A", "B", "C", "D")}, 0, ""),  # a tuple has no startswith
        ({"MSCU"}, 2, b"MS"),
    ],
)
def test_prefixes_allowing_errors_are_the_hosts(codes, position, prefix):
    ours, theirs = Registry([]), plain.OwnerCodeRegistry([])
    ours.codes, theirs.codes = set(codes), set(codes)
    assert host_error(ours.prefixes_allowing, position, prefix) == host_error(
        theirs.prefixes_allowing, position, prefix
    )


def test_str_subclass_elements_are_asked_through_their_own_methods():
    class Code(str):
        def startswith(self, prefix):
            return True

    registry = Registry([])
    registry.codes = {Code("ABCD"), "MSCU"}
    assert registry.prefixes_allowing(1, "X") == {"B"}


def test_an_element_that_changes_the_set_meanwhile_stops_the_walk_as_the_host_does():
    class Meddling(str):
        def startswith(self, prefix):
            registry.codes.add("ZZZU")
            return True

    registry = Registry([])
    registry.codes = {Meddling("ABCD"), "MSCU", "MSKU"}
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        registry.prefixes_allowing(0, "")


# ---- the registry file ----


def write(tmp_path, data, name="codes.txt"):
    path = tmp_path / name
    path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
    return path


@pytest.mark.parametrize(
    "text, codes",
    [
        (
            "# registered owner codes\nMSCU\nmsku\nGLD\nTGH-U   # inline comment\n\n",
            {"MSCU", "MSKU", "GLDU", "GLDJ", "GLDZ", "TGHU"},
        ),
        ("MSCU\nMSCU\n#MSKU\n", {"MSCU"}),
        ("MSCU MSKU\n", set()),  # one code per line
        ("MSCU\r\nMSKU\rGLDU", {"MSCU", "MSKU", "GLDU"}),  # every line end, no final one
        ("\ufeffMSCU\nMSKU\n", {"MSCU", "MSKU"}),  # a byte-order mark is not part of the line
        ("\ufeff# comment\nMSKU\n", {"MSKU"}),
        ("\ufeff\n  MSKU\t\n", {"MSKU"}),
        ("MSKU\n\ufeffMSCU\n", {"MSKU"}),  # only at the very start of the file
        ("\ufeff\ufeffMSCU\n", set()),  # one mark, not two
        ("  \ufeffMSCU\n", set()),
        ("\u2003MSCU\u00a0#x\n\x0bMSKU\x0c\n", {"MSCU", "MSKU"}),  # the host's whitespace
        ("", set()),
        ("#\n#\n", set()),
    ],
)
def test_from_file(tmp_path, text, codes):
    path = write(tmp_path, text)
    registry = Registry.from_file(str(path))
    assert type(registry) is Registry
    assert registry.codes == codes
    assert plain.OwnerCodeRegistry.from_file(str(path)).codes == codes
    assert Registry.from_file(path).codes == codes  # any path the host's open takes


def test_from_file_on_a_subclass_builds_the_subclass(tmp_path):
    class Mine(Registry):
        def __init__(self, codes):
            self.lines = list(codes)
            super().__init__(self.lines)

    path = write(tmp_path, "\ufeffmscu # a\n\nGLD\n")
    registry = Mine.from_file(str(path))
    assert type(registry) is Mine
    assert registry.lines == ["mscu", "GLD"]  # cut, stripped, in file order
    assert registry.codes == {"MSCU", "GLDU", "GLDJ", "GLDZ"}


def test_from_file_calls_a_patched_constructor_with_the_lines(tmp_path, monkeypatch):
    seen = []
    original = Registry.__init__

    def init(self, codes):
        seen.append(codes)
        original(self, codes)

    monkeypatch.setattr(Registry, "__init__", init)
    registry = Registry.from_file(str(write(tmp_path, "MSCU\n# x\n msk-u\n")))
    assert seen == [["MSCU", "msk-u"]] and registry.codes == {"MSCU", "MSKU"}


def test_from_file_errors_are_the_hosts(tmp_path):
    missing = str(tmp_path / "missing.txt")
    with pytest.raises(FileNotFoundError) as info:
        Registry.from_file(missing)
    assert info.value.filename == missing
    with pytest.raises(IsADirectoryError):
        Registry.from_file(str(tmp_path))
    with pytest.raises(TypeError):
        Registry.from_file(None)

    # A fault well past the first block read: the message gives the same position.
    bad = write(tmp_path, b"MSCU\n" * 5000 + b"GL\xffU\nMSKU\n", "bad.txt")
    with pytest.raises(UnicodeDecodeError) as ours:
        Registry.from_file(str(bad))
    with pytest.raises(UnicodeDecodeError) as theirs:
        plain.OwnerCodeRegistry.from_file(str(bad))
    assert str(ours.value) == str(theirs.value)
    assert ours.value.object == theirs.value.object
    bom16 = write(tmp_path, "MSCU\n".encode("utf-16"), "utf16.txt")
    with pytest.raises(UnicodeDecodeError):
        Registry.from_file(str(bom16))


@pytest.mark.skipif(os.geteuid() == 0, reason="root may read any file")
def test_from_file_without_permission(tmp_path):
    path = write(tmp_path, "MSCU\n")
    path.chmod(0)
    with pytest.raises(PermissionError):
        Registry.from_file(str(path))


def test_from_file_closes_the_file_on_success_and_on_failure(tmp_path, monkeypatch):
    opened = []
    real_open = open

    def recording_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        opened.append(f)
        return f

    monkeypatch.setattr("builtins.open", recording_open)
    Registry.from_file(str(write(tmp_path, "MSCU\n")))
    with pytest.raises(UnicodeDecodeError):
        Registry.from_file(str(write(tmp_path, b"\xff", "bad.txt")))
    assert len(opened) == 2 and all(f.closed for f in opened)
    assert opened[0].encoding == "utf-8"


def test_from_file_reads_whatever_open_gives(monkeypatch):
    class Line(str):
        pass

    class Lines:
        exits = []

        def __init__(self, path, encoding):
            assert (path, encoding) == ("any", "utf-8")

        def __enter__(self):
            return iter([Line("\ufeffmscu # x\n"), "\ufeffTEMU\n", "GLD\n", Line("  \n")])

        def __exit__(self, *exc):
            self.exits.append(exc)

    monkeypatch.setattr("builtins.open", Lines)
    expected = {"MSCU", "GLDU", "GLDJ", "GLDZ"}
    assert Registry.from_file("any").codes == expected
    assert plain.OwnerCodeRegistry.from_file("any").codes == expected
    assert Lines.exits == [(None, None, None)] * 2


def full_register(seed=6346, size=14_000):
    rng = random.Random(seed)
    codes = set()
    while len(codes) < size:
        codes.add("".join(rng.choices(string.ascii_uppercase, k=3)) + rng.choice("UUUUJZ"))
    return sorted(codes)


def test_a_full_register_loads_and_answers(tmp_path):
    codes = full_register()
    path = write(tmp_path, "# owner codes\n" + "\n".join(c.lower() for c in codes) + "\n")
    registry = Registry.from_file(str(path))
    assert len(registry) == len(codes) and registry.codes == set(codes)
    reference = plain.OwnerCodeRegistry(codes)
    for position, prefix in [(0, ""), (1, "Q"), (2, "ab"), (3, "zz-z"), (3, codes[77][:3])]:
        assert registry.prefixes_allowing(position, prefix) == reference.prefixes_allowing(
            position, prefix
        )
    assert all(registry.is_registered(c) for c in codes[::97])


def test_module_attributes_in_the_order_of_the_module_body():
    # In a fresh interpreter: tests that delete and restore attributes move them to the end.
    script = (
        "import quaymark.boxcode as b; "
        "print(' '.join(n for n in vars(b) if not (n.startswith('__') and n.endswith('__'))))"
        "; print(list(vars(b)).index('__all__') < list(vars(b)).index('_build_letter_values'))"
    )
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                         text=True).stdout.split("\n")
    assert out[0].split() == [
        "_build_letter_values", "LETTER_VALUE", "RE_CONTAINER_NO", "RE_OWNER_CODE",
        "RE_SERIAL", "CONFUSION_PAIRS", "compute_check_digit", "normalize", "is_valid",
        "ContainerNumber", "parse", "repair", "LENGTH_CODES", "HEIGHT_CODES", "TYPE_CODES",
        "is_valid_size_type", "describe_size_type", "is_valid_owner_code", "OwnerCodeRegistry",
    ]  # fmt: skip
    assert out[1] == "True"
