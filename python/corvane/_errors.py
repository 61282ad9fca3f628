"""Exception classes raised by corvane.

The extension module looks these classes up by name when it raises them.
"""


class CorvaneError(Exception):
    """Base class of corvane's own errors."""


class CorvaneClosed(CorvaneError):
    """The cluster, node or subscription is closed, or belongs to another process."""


class KeyringError(CorvaneError):
    """The keyring refused a change."""


class JoinError(CorvaneError):
    """Joining the cluster failed."""


class MetaTooLarge(CorvaneError):
    """Encoded metadata is larger than max_meta_bytes."""


class ConfigError(CorvaneError, ValueError):
    """A setting is invalid.

    Raised with two arguments: the message (the field name, a blank and the
    reason) and the field name, which is also kept as ``field``.
    """

    def __init__(self, message, field=None):
        super().__init__(message, field) if field is not None else super().__init__(message)
        self.field = field


__all__ = ["CorvaneError", "CorvaneClosed", "KeyringError", "JoinError", "MetaTooLarge", "ConfigError"]
