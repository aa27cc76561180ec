"""The wheel is pure Python unless a ZavAPI library lies in the package
folder, as the SDK archives put it there: then the wheel carries that
library and is tagged for this platform (py3-none-<platform>), not as one
that runs anywhere. Everything else is in pyproject.toml."""
import glob
import os

from setuptools import setup
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
BUNDLED = glob.glob(os.path.join(HERE, "zavapi", "ZavAPI.dll")) + \
    glob.glob(os.path.join(HERE, "zavapi", "libZavAPI.so.*"))

options = {}
if BUNDLED:
    from wheel.bdist_wheel import bdist_wheel

    class LibraryDistribution(Distribution):
        def has_ext_modules(self):
            return True  # a platform's binary, installed with the package

    class PlatformWheel(bdist_wheel):
        def get_tag(self):
            _, _, platform_tag = super().get_tag()
            return "py3", "none", platform_tag  # any Python 3: the library is loaded by ctypes

    options = {"distclass": LibraryDistribution, "cmdclass": {"bdist_wheel": PlatformWheel}}

setup(**options)
