"""The package's version: the toolkit's (project() in the top CMakeLists.txt; a test holds it there)."""

__version__ = "1.0.0.1"
