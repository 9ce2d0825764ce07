# Fenlo: compiled probabilistic rule models kept up to date by reactive circuits.
#
# The classes live in the extension module fenlo._fenlo; this package re-exports them and
# the module's other names, so `import fenlo` gives the same surface as the extension:
# the classes named in __all__ (each reporting "fenlo" as its module), InternalFailure,
# ModelError, ModelWarning, UnknownSemiringError,
# __version__ (the distribution's version) and _clingo_version. The package keeps the
# extension's (empty) docstring. Types and documentation for editors and type checkers are
# in __init__.pyi beside this file.
import pkgutil as _pkgutil

# Python started in the repository's root finds this source folder first on sys.path, and
# it holds no extension: the other `fenlo` folders on sys.path (the installed package, a
# build tree on PYTHONPATH) then provide fenlo._fenlo, in sys.path order.
__path__ = _pkgutil.extend_path(__path__, __name__)
del _pkgutil

from ._fenlo import *  # noqa: E402, F403 - the classes of __all__
from ._fenlo import InternalFailure, ModelError, ModelWarning, UnknownSemiringError, __all__, __doc__, __version__, _clingo_version  # noqa: E402, F401
