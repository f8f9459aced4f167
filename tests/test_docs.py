"""The guide's sessions say what the package does: they give the results shown."""

import doctest
import pathlib

GUIDE = pathlib.Path(__file__).resolve().parents[1] / "docs" / "guide.rst"


def test_the_sessions_of_the_guide_give_the_results_shown():
    result = doctest.testfile(str(GUIDE), module_relative=False, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 10
    assert result.failed == 0
