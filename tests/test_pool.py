"""The gate pipeline fanned out over worker processes.

Registries, records and the module functions themselves cross process boundaries by pickling.
The workers are started with "spawn", so each one imports quaymark afresh and rebuilds every
object it receives from its pickled form, as a pool on any platform would.
"""

import concurrent.futures
import dataclasses
import multiprocessing
from types import SimpleNamespace

import pytest

import quaymark.boxcode as boxcode
import quaymark.fusion as fusion
import quaymark.merge as merge

TIMEOUT = 120  # seconds; a pool that cannot start fails instead of hanging the run

REGISTER = ["CSQ", "GLDU", "EITU", "TEMU", "BMOU", "MSCU"]

# Per capture: the "container_no" views and the fragments of every image.
CAPTURES = [
    # Stage 1: a text listed by every view.
    ([[("CSQU3054383", -0.1), ("CSQU3O54383", -1.0)], [("CSQU3054383", -0.2)], []], []),
    # Stage 2: three readings, each wrong in one place, voted into a valid number.
    (
        [
            [("CSQU3O54383", -0.3), ("CSQU3O54388", -1.2)],
            [("CSQU3054883", -0.5), ("CSQU3054888", -1.4)],
            [("C5QU3054383", -0.4)],
        ],
        [],
    ),
    # Two containers in one capture.
    ([[("GLDU2298153", -0.2)], [("EITU0316625", -0.1)]], []),
    # M and W are 11 apart, so both numbers validate; only the register tells them apart.
    ([[("WSCU1234566", -0.1), ("MSCU1234566", -0.9)], [("WSCU1234566", -0.2), ("MSCU1234566", -0.5)]], []),
    ([[], None, [("CSQU3054383", -0.2)]], []),
    # No view read a number: the fragments of each image are paired and merged.
    (
        [[], []],
        [
            [
                SimpleNamespace(category="serial", text="3108-25 ", box=(0, 110, 20, 250)),
                SimpleNamespace(category="owner_code", text="temu", box=(0, 0, 20, 100)),
            ],
            [
                SimpleNamespace(category="owner_code", text="BM0U", box=(0, 0, 100, 20)),
                SimpleNamespace(category="serial", text="5479794", box=(150, 0, 300, 20)),
                SimpleNamespace(category="serial", text="310825", box=(900, 700, 1000, 720)),
            ],
        ],
    ),
    (
        [None],
        [
            [
                SimpleNamespace(category="owner_code", text="TEMU", box=(10, 0, 110, 20)),
                SimpleNamespace(category="serial", text="9999999", box=(0, 30, 140, 50)),
            ],
            [
                SimpleNamespace(category="owner_code", text="TEMU", box=(0, 0, 100, 20)),
                SimpleNamespace(category="serial", text="31O825", box=(120, 0, 220, 20)),
            ],
        ],
    ),
]


def read_capture(views, images, registry):
    """What a gate worker does with one capture: fuse, and merge fragments if nothing was read."""
    fused = fusion.fuse_candidates(views, "container_no", registry)
    merged = []
    if fused[3] == "empty":
        for fragments in images:
            for owner, serial in merge.pair_fragments(fragments):
                first, second = merge.order_fragment(owner, serial)
                merged.append(merge.merge_owner_serial(first.text, second.text))
    return fused, merged


def registry_codes(registry):
    return type(registry).__name__, len(registry), sorted(registry.codes)


@pytest.fixture(scope="module")
def pool():
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as executor:
        yield executor


@pytest.fixture(scope="module")
def registry():
    return boxcode.OwnerCodeRegistry(REGISTER)


def test_captures_read_in_two_workers_match_the_results_in_process(pool, registry):
    expected = [read_capture(views, images, registry) for views, images in CAPTURES]
    futures = [pool.submit(read_capture, views, images, registry) for views, images in CAPTURES]
    got = [future.result(timeout=TIMEOUT) for future in futures]

    assert got == expected
    # The inputs cover every road through the pipeline.
    modes = {fused[3] for fused, _ in expected}
    assert modes == {"candidate_sum", "positional_vote", "no_consensus", "single_view", "empty"}
    hows = {(r.how, r.ok) for _, merged in expected for r in merged}
    assert hows == {("joined", True), ("computed_check_digit", True), ("failed", False)}
    for (fused, merged), (fused_here, merged_here) in zip(got, expected):
        assert [type(v) for v in fused] == [str, float, bool, str]
        assert fused[1] == fused_here[1]  # the same double, bit for bit
        for record, record_here in zip(merged, merged_here):
            assert type(record) is merge.MergeResult
            assert dataclasses.astuple(record) == dataclasses.astuple(record_here)
            assert hash(record) == hash(record_here)


def test_module_functions_and_registries_travel_to_workers_and_back(pool, registry):
    views = CAPTURES[3][0]
    fused = pool.submit(fusion.fuse_candidates, views, "container_no", registry)
    assert fused.result(timeout=TIMEOUT)[0] == "MSCU1234566"
    assert fused.result(timeout=TIMEOUT) == fusion.fuse_candidates(views, "container_no", registry)

    # A registry built in a worker, and one sent there, arrive whole.
    built = pool.submit(boxcode.OwnerCodeRegistry, REGISTER).result(timeout=TIMEOUT)
    assert type(built) is boxcode.OwnerCodeRegistry
    assert built.codes == registry.codes and len(built) == 8
    assert built.is_registered("gld-u") and not built.is_registered("GLUU")
    assert pool.submit(registry_codes, registry).result(timeout=TIMEOUT) == registry_codes(registry)

    parsed = pool.submit(boxcode.parse, "csqu 305438-3").result(timeout=TIMEOUT)
    assert parsed == boxcode.parse("CSQU3054383") and type(parsed) is boxcode.ContainerNumber
