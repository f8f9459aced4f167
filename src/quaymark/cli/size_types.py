"""What the subtype digit of a size-type code means, for each type group: the fourth
character, after boxcode's length, height and group (boxcode.TYPE_CODES lists the digits)."""

from __future__ import annotations

SUBTYPES: dict[str, dict[str, str]] = {
    "G": {
        "0": "openings at one or both ends",
        "1": "passive vents at the upper part of the cargo space",
        "2": "openings at one or both ends, full openings on one or both sides",
        "3": "openings at one or both ends, partial openings on one or both sides",
    },
    "V": {
        "0": "non-mechanical ventilation, vents at the lower and upper parts of the cargo space",
        "2": "mechanical ventilation located internally",
        "4": "mechanical ventilation located externally",
    },
    "B": {
        "0": "closed, not pressurised",
        "1": "airtight, not pressurised",
        "3": "pressurised, horizontal discharge, test pressure 150 kPa",
        "4": "pressurised, horizontal discharge, test pressure 265 kPa",
        "5": "pressurised, tipping discharge, test pressure 150 kPa",
        "6": "pressurised, tipping discharge, test pressure 265 kPa",
    },
    "S": {
        "0": "livestock carrier",
        "1": "automobile carrier",
        "2": "live fish carrier",
    },
    "R": {
        "0": "mechanically refrigerated",
        "1": "mechanically refrigerated and heated",
        "2": "self-powered, mechanically refrigerated",
        "3": "self-powered, mechanically refrigerated and heated",
    },
    "H": {
        "0": "removable equipment located externally, heat transfer 0.4 W/(m2.K)",
        "1": "removable equipment located internally",
        "2": "removable equipment located externally, heat transfer 0.7 W/(m2.K)",
        "5": "insulated, heat transfer 0.4 W/(m2.K)",
        "6": "insulated, heat transfer 0.7 W/(m2.K)",
    },
    "U": {
        "0": "openings at one or both ends",
        "1": "openings at one or both ends, removable top members in the end frames",
        "2": "openings at one or both sides and at one or both ends",
        "3": "openings at one or both sides and at one or both ends, removable top members in "
        "the end frames",
        "4": "openings at one or both sides: partial on one, full on the other",
        "5": "complete, fixed side and end walls, no doors",
    },
    "P": {
        "0": "plain platform",
        "1": "two complete, fixed ends",
        "2": "fixed posts, free-standing or with a removable top member",
        "3": "folding complete end structure",
        "4": "folding posts, free-standing or with a removable top member",
        "5": "open top, open ends (skeletal)",
    },
    "T": {
        "0": "non-dangerous liquids, test pressure 45 kPa",
        "1": "non-dangerous liquids, test pressure 150 kPa",
        "2": "non-dangerous liquids, test pressure 265 kPa",
        "3": "dangerous liquids, test pressure 150 kPa",
        "4": "dangerous liquids, test pressure 265 kPa",
        "5": "dangerous liquids, test pressure 400 kPa",
        "6": "dangerous liquids, test pressure 600 kPa",
        "7": "gases, test pressure 910 kPa",
        "8": "gases, test pressure 2200 kPa",
    },
    "A": {"0": "air/surface container"},
}


def subtype_meaning(code: str) -> str | None:
    """The meaning of the subtype of a normalised four-character code, or None when its group
    lists no such subtype."""
    if len(code) != 4:
        return None
    return SUBTYPES.get(code[2], {}).get(code[3])
