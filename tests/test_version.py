"""The version the package reports is the one its distribution was built with."""

import importlib.metadata
import os

import pytest

import quaymark


def test_version_matches_the_installed_distribution():
    try:
        dist = importlib.metadata.distribution("quaymark")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("quaymark runs from a build tree, with no distribution installed")
    installed = os.path.realpath(dist.locate_file("quaymark/__init__.py"))
    if installed != os.path.realpath(quaymark.__file__):
        pytest.skip(f"quaymark is imported from {quaymark.__file__}, not from its distribution")
    assert quaymark.__version__ == dist.version
    assert dist.metadata["License-Expression"] == "MIT"
