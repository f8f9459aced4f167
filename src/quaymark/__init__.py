"""ISO 6346 container numbers from raw OCR readings, or a clear refusal.

``quaymark.boxcode`` holds the container-code rules, ``quaymark.fusion`` fuses the readings of
the camera views of one gate capture, and ``quaymark.merge`` re-joins an owner code and a serial
detected as two fragments.
"""

__version__ = "0.1.0"
