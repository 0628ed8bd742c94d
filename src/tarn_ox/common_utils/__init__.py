"""Runtime support, journal and utilities."""
