"""corvane: cluster membership and failure detection (SWIM with Lifeguard)."""

from . import _corvane
from ._corvane import *  # noqa: F401,F403
from ._errors import (  # noqa: F401
    ConfigError,
    CorvaneClosed,
    CorvaneError,
    JoinError,
    KeyringError,
    MetaTooLarge,
)

__version__ = _corvane.__version__
__all__ = list(_corvane.__all__) + [
    "CorvaneError",
    "CorvaneClosed",
    "KeyringError",
    "JoinError",
    "MetaTooLarge",
    "ConfigError",
]
