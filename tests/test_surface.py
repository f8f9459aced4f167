"""The host surface of the four modules: names, declared kinds, calling conventions."""

import inspect
import pickle
import pydoc
import subprocess
import sys
import typing

import pytest

import quaymark.boxcode as boxcode
import quaymark.fusion as fusion
import quaymark.gate as gate
import quaymark.merge as merge

MODULES = {"boxcode": boxcode, "fusion": fusion, "merge": merge, "gate": gate}

# Every public callable: its parameters with defaults, and the declared kinds as texts.
SIGNATURES = {
    "boxcode._build_letter_values": "() -> 'dict[str, int]'",
    "boxcode.compute_check_digit": "(code10: 'str') -> 'int'",
    "boxcode.normalize": "(code: 'str | None') -> 'str'",
    "boxcode.is_valid": "(code: 'str | None') -> 'bool'",
    "boxcode.parse": "(code: 'str | None') -> 'ContainerNumber | None'",
    "boxcode.repair": "(code: 'str | None', max_substitutions: 'int' = 2, "
    "confusion: 'dict[str, str] | None' = None) -> 'tuple[str | None, int]'",
    "boxcode.is_valid_size_type": "(code: 'str | None', strict: 'bool' = False) -> 'bool'",
    "boxcode.describe_size_type": "(code: 'str | None') -> 'str | None'",
    "boxcode.is_valid_owner_code": "(code: 'str | None', "
    "registry: 'OwnerCodeRegistry | None' = None) -> 'bool'",
    "boxcode.OwnerCodeRegistry.__len__": "(self) -> 'int'",
    "boxcode.OwnerCodeRegistry.__contains__": "(self, code: 'str') -> 'bool'",
    "boxcode.OwnerCodeRegistry.is_registered": "(self, code: 'str | None') -> 'bool'",
    "boxcode.OwnerCodeRegistry.prefixes_allowing": "(self, position: 'int', prefix: 'str') "
    "-> 'set[str]'",
    "fusion._spec_ok": "(category: 'str', text: 'str', registry=None) -> 'bool'",
    "fusion.edit_distance": "(a: 'str', b: 'str') -> 'int'",
    "fusion.has_consensus": "(views: 'list[list[tuple[str, float]]]', "
    "max_ratio: 'float' = 0.3) -> 'bool'",
    "fusion.fuse_candidates": "(views: 'list[list[tuple[str, float]]]', category: 'str', "
    "registry=None, require_consensus: 'bool' = True, max_ratio: 'float' = 0.3) "
    "-> 'tuple[str, float, bool, str]'",
    "fusion.group_key": "(file_name: 'str') -> 'str'",
    "merge.merge_owner_serial": "(owner: 'str', serial: 'str') -> 'MergeResult'",
    "merge.pair_fragments": "(fragments: 'list') -> 'list[tuple]'",
    "merge._center": "(box) -> 'tuple[float, float]'",
    "merge.order_fragment": "(owner, serial) -> 'tuple'",
    "gate.normalize_reading": "(text: 'object', field: 'str') -> 'str | None'",
    "gate.read_capture": "(images: 'Iterable[object]', registry: 'object' = None, "
    "policy: 'object' = None) -> 'CaptureReading'",
    "gate.read_captures": "(images: 'Iterable[object]', registry: 'object' = None, "
    "policy: 'object' = None, *, images_per_capture: 'int | None' = None, "
    "open_captures: 'int' = 1) -> 'Iterator[tuple[str, CaptureReading]]'",
    "gate.Policy.__post_init__": "(self) -> 'None'",
}


def resolve(dotted):
    module, *path = dotted.split(".")
    obj = MODULES[module]
    for name in path:
        obj = getattr(obj, name, None)
        if obj is None:
            pytest.skip(f"{dotted} is not built yet")
    return obj


@pytest.mark.parametrize("dotted", SIGNATURES)
def test_declared_kinds_and_signature(dotted):
    fn = resolve(dotted)
    assert str(inspect.signature(fn)) == SIGNATURES[dotted]
    assert fn.__name__ == dotted.rsplit(".", 1)[1]
    assert fn.__qualname__ == dotted.split(".", 1)[1]
    assert fn.__module__ == "quaymark." + dotted.split(".")[0]
    sig = inspect.signature(fn)
    expected = {n: p.annotation for n, p in sig.parameters.items() if p.annotation is not p.empty}
    expected["return"] = sig.return_annotation
    assert fn.__annotations__ == expected
    params = sig.parameters.values()
    keyword_only = {p.name: p.default for p in params if p.kind is p.KEYWORD_ONLY}
    defaults = tuple(
        p.default for p in params if p.default is not p.empty and p.name not in keyword_only
    )
    assert fn.__defaults__ == (defaults or None)
    kwdefaults = {k: v for k, v in keyword_only.items() if v is not inspect.Parameter.empty}
    assert fn.__kwdefaults__ == (kwdefaults or None)


def test_a_malformed_call_fails_as_a_python_function_would():
    ours_fn = resolve("boxcode.repair")

    def repair(code, max_substitutions=2, confusion=None):
        pass

    for args, kwargs in [
        ((), {}),
        (("a", 1, None, 3), {}),
        (("a",), {"code": "b"}),
        (("a",), {"limit": 1}),
        ((), {"max_substitutions": 1}),
        ((), {"limit": 1, "code": "a"}),
    ]:
        with pytest.raises(TypeError) as theirs:
            repair(*args, **kwargs)
        with pytest.raises(TypeError) as ours:
            ours_fn(*args, **kwargs)
        assert str(ours.value) == str(theirs.value).split(".<locals>.")[-1]


def test_argument_count_messages():
    def two(a, b):
        pass

    def none():
        pass

    for ours, theirs, args in [
        (boxcode.compute_check_digit, lambda code10: None, ("a", "b")),
        (boxcode._build_letter_values, none, ("a",)),
        (fusion.edit_distance if hasattr(fusion, "edit_distance") else None, two, ()),
        (fusion.edit_distance if hasattr(fusion, "edit_distance") else None, two, ("a",)),
    ]:
        if ours is None:
            continue
        with pytest.raises(TypeError) as expected:
            theirs(*args)
        with pytest.raises(TypeError) as got:
            ours(*args)
        tail = str(expected.value).split("() ", 1)[1]
        assert str(got.value) == f"{ours.__qualname__}() {tail}"


def test_keyword_and_positional_calls_agree():
    assert boxcode.normalize(code=" ab-c ") == boxcode.normalize(" ab-c ") == "ABC"
    assert boxcode.compute_check_digit(code10="CSQU305438") == 3


def test_functions_bind_as_methods_and_under_classmethod():
    class Holder:
        norm = boxcode.normalize
        via_class = classmethod(boxcode.normalize)

        def __str__(self):
            return "x"

    with pytest.raises(TypeError):
        Holder().norm()  # the instance is passed as `code`
    assert inspect.signature(Holder().norm).parameters == {}
    with pytest.raises(TypeError):
        Holder.via_class()  # the class is passed as `code`
    assert Holder.__dict__["norm"].__get__(None, Holder) is boxcode.normalize


def test_functions_pickle_by_reference_and_show_in_help():
    for name in ("normalize", "is_valid", "parse", "compute_check_digit"):
        fn = getattr(boxcode, name)
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    text = pydoc.render_doc(boxcode, renderer=pydoc.plaintext)
    assert "normalize(code: 'str | None') -> 'str'" in text
    assert "Strip whitespace and hyphens, then upper-case." in text
    assert typing.get_type_hints(boxcode.normalize) == {
        "code": typing.Optional[str],
        "return": str,
    }


def test_boxcode_star_import_and_attribute_order():
    namespace = {}
    exec("from quaymark.boxcode import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(boxcode.__all__)
    assert boxcode.__all__ == [
        "CONFUSION_PAIRS",
        "RE_CONTAINER_NO",
        "RE_OWNER_CODE",
        "RE_SERIAL",
        "ContainerNumber",
        "compute_check_digit",
        "is_valid",
        "is_valid_owner_code",
        "is_valid_size_type",
        "normalize",
        "parse",
        "repair",
    ]


@pytest.mark.parametrize("module", ["quaymark.merge", "quaymark.fusion"])
def test_importing_a_module_loads_boxcode_as_the_same_object(module):
    script = (
        "import sys, importlib; m = importlib.import_module(%r); "
        "assert 'quaymark.boxcode' in sys.modules; "
        "assert m.boxcode is sys.modules['quaymark.boxcode']; "
        "assert importlib.import_module(%r) is m" % (module, module)
    )
    subprocess.run([sys.executable, "-c", script], check=True)


def test_module_documentation():
    for module in MODULES.values():
        assert module.__doc__ and len(module.__doc__) > 40
