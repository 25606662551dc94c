"""Exceptions of the vxtof package (kept apart so that the compiled module can raise them)."""


class Error(Exception):
    """Every failure of the package.

    ``message`` is the text, ``code`` the library's result code (negative for failures, 0 when the
    library reported none)."""

    def __init__(self, message: str, code: int = -1) -> None:
        super().__init__(message)
        self.message = message
        self.code = code

    def __str__(self) -> str:
        return self.message


class NoCamera(Error):
    """No camera is attached, or none at the location asked for."""


class Timeout(Error):
    """No frame arrived in time."""


class Unplugged(Error):
    """The camera left the bus while it was in use."""


class ClosedError(Error):
    """The camera or stream was closed before or during the call."""


class BusyError(Error):
    """Another stream or thread already uses what the call needs."""


class ArgumentError(Error, ValueError):
    """A wrong argument: type, dtype, shape or range."""
