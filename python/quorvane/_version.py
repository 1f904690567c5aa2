"""The package's version: the same as the C library's (include/quorvane.h)."""
__version__ = "1.0.0"
