"""ISO 6346 container numbers from raw OCR readings, or a clear refusal.

``quaymark.gate`` decides one gate capture from the recogniser's raw output, and the
``quaymark`` command runs it over files of captures. Its building blocks: ``quaymark.boxcode``
holds the container-code rules, ``quaymark.fusion`` fuses the readings of the camera views of one
gate capture, and ``quaymark.merge`` re-joins an owner code and a serial detected as two
fragments.
"""

# The one place the version is written: the build reads it from here into the distribution's
# metadata (pyproject.toml, tool.scikit-build.metadata.version).
__version__ = "0.1.0"
