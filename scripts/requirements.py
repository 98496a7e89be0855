"""Lists or checks the Python packages the project's venv needs, read from pyproject.toml.

Usage: python scripts/requirements.py list | check [--verbose]
"""

import sys
import tomllib
from importlib import metadata
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"

# Needed by the scripts themselves: the build backend runs without isolation (packaging), and
# scripts/lint.sh runs ruff, held to one minor release (a new one may add findings).
EXTRA = ["packaging", "ruff>=0.17,<0.18"]


def requirements() -> list[str]:
    data = tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))
    project = data.get("project", {})
    found = list(data.get("build-system", {}).get("requires", []))
    found += project.get("dependencies", [])
    for group in project.get("optional-dependencies", {}).values():
        found += group
    found += EXTRA
    return list(dict.fromkeys(found))


def unsatisfied(reqs: list[str]) -> list[str]:
    try:
        from packaging.requirements import Requirement
    except ImportError:
        return reqs
    missing = []
    for text in reqs:
        req = Requirement(text)
        try:
            version = metadata.version(req.name)
        except metadata.PackageNotFoundError:
            missing.append(text)
            continue
        if not req.specifier.contains(version, prereleases=True):
            missing.append(f"{text} (have {version})")
    return missing


def main(argv: list[str]) -> int:
    if not argv or argv[0] not in ("list", "check"):
        print(__doc__, file=sys.stderr)
        return 2
    reqs = requirements()
    if argv[0] == "list":
        print("\n".join(reqs))
        return 0
    missing = unsatisfied(reqs)
    if missing and "--verbose" in argv[1:]:
        print("missing: " + ", ".join(missing), file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
