#!/usr/bin/env bash
# The Python package as a host installs it: the package folder copied out of
# the tree, installed with pip into a fresh virtual environment with no
# package index (the environment sees Debian's setuptools and wheel, and its
# pytest), then the package's whole test suite run by that environment's
# Python against the installed copy, this build's library and zavsim.
#   python_sdk.sh --zavimage PATH --zavsim PATH -- SOURCE_DIR LIBRARY INCLUDE_DIRS
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/e2e_lib.sh"
e2e_init "$@"
src=${E2E_ARGS[0]} library=${E2E_ARGS[1]} include_dirs=${E2E_ARGS[2]}

mkdir package
cp -r "$src/python/pyproject.toml" "$src/python/setup.py" "$src/python/README.md" "$src/python/zavapi" package/
find package -name __pycache__ -prune -exec rm -rf {} +
/usr/bin/python3 -m venv --system-site-packages venv >venv.out 2>&1 || e2e_fail "python3 -m venv failed"
# Nothing may come from an index or a download: pip is told so, and sees no network.
PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 venv/bin/pip install --no-index --no-build-isolation ./package \
  >pip.out 2>&1 || e2e_fail "pip install of the package failed"
grep -q "^Successfully installed zavapi-" pip.out || e2e_fail "pip did not install zavapi"
site=$(venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
[[ -f $site/zavapi/__init__.py && -f $site/zavapi/py.typed ]] || e2e_fail "the package is not in $site"
# The tree's package carries no library: its wheel is pure Python.
grep -q "^Tag: py3-none-any$" "$site"/zavapi-*.dist-info/WHEEL || e2e_fail "the wheel is not tagged py3-none-any"

ZAVAPI_TEST_INSTALLED=1 ZAVAPI_LIBRARY=$library ZAVSIM=$E2E_ZAVSIM ZAVAPI_INCLUDE=$include_dirs \
  PYTHONDONTWRITEBYTECODE=1 venv/bin/python -m pytest -q -p no:cacheprovider "$src/python/tests" \
  >pytest.out 2>&1 || e2e_fail "the package's tests failed against the installed copy: $(grep -E '^(FAILED|ERROR)' pytest.out | head -n 20)"
e2e_log "installed with pip offline into a fresh environment; $(grep -E '[0-9]+ passed' pytest.out | tail -n 1)"
