"""The build backend of the Python client (PEP 517 and PEP 660), on the
standard library alone, so that pip builds and installs the client with no
package index to fetch a backend from.

It reads the [project] table of pyproject.toml (name, version, description,
requires-python, dependencies) and the top-level modules named in
[tool.crateclashers-build] ``modules``, and writes:

- a wheel of those modules and their .dist-info (METADATA, WHEEL, RECORD);
- an sdist of pyproject.toml, this backend, the modules and PKG-INFO;
- an editable wheel whose .pth file puts the source folder on sys.path.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile
from typing import Any, Dict, List, Optional, Tuple

__all__ = [
    "build_wheel",
    "build_sdist",
    "build_editable",
    "get_requires_for_build_wheel",
    "get_requires_for_build_sdist",
    "get_requires_for_build_editable",
]

# The folder that holds pyproject.toml: pip runs the hooks there.
_BACKEND_DIR = os.path.dirname(os.path.abspath(__file__))
_GENERATOR = "crateclashers_build"


def _source_dir() -> str:
    return os.getcwd()


# ---- pyproject.toml ---------------------------------------------------------

_TABLE = re.compile(r"\[\s*([A-Za-z0-9_.-]+)\s*\]$")
_KEY_VALUE = re.compile(r"([A-Za-z0-9_-]+)\s*=\s*(.*)$")
_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


def _strip_comment(line: str) -> str:
    """The line without a comment, # inside a string kept."""
    in_string = False
    escaped = False
    for index, char in enumerate(line):
        if in_string:
            if escaped:
                escaped = False
            elif char == "\\":
                escaped = True
            elif char == '"':
                in_string = False
        elif char == '"':
            in_string = True
        elif char == "#":
            return line[:index]
    return line


def _string(text: str, where: str) -> str:
    match = _STRING.fullmatch(text)
    if match is None:
        raise ValueError("%s: not a basic string: %s" % (where, text))
    return match.group(1).encode("latin-1", "backslashreplace").decode("unicode_escape")


def _value(text: str, where: str) -> Any:
    text = text.strip()
    if text.startswith("["):
        if not text.endswith("]"):
            raise ValueError("%s: an array must end on its line" % where)
        inner = text[1:-1].strip().rstrip(",").strip()
        if not inner:
            return []
        items = []
        rest = inner
        while rest:
            match = _STRING.match(rest)
            if match is None:
                raise ValueError("%s: arrays may hold only basic strings" % where)
            items.append(_string(match.group(0), where))
            rest = rest[match.end():].strip()
            if rest.startswith(","):
                rest = rest[1:].strip()
            elif rest:
                raise ValueError("%s: expected a comma in the array" % where)
        return items
    return _string(text, where)


def read_toml(text: str) -> Dict[str, Any]:
    """Reads the part of TOML that pyproject.toml uses here: [table]
    headers, and keys holding basic strings or one-line arrays of them.
    Anything else is refused with the line it is on."""
    document: Dict[str, Any] = {}
    table = document
    for number, raw in enumerate(text.splitlines(), 1):
        line = _strip_comment(raw).strip()
        if not line:
            continue
        where = "pyproject.toml line %d" % number
        header = _TABLE.match(line)
        if header is not None:
            table = document
            for part in header.group(1).split("."):
                table = table.setdefault(part, {})
            continue
        pair = _KEY_VALUE.match(line)
        if pair is None:
            raise ValueError("%s: not understood: %s" % (where, raw))
        table[pair.group(1)] = _value(pair.group(2), where)
    return document


def _load_pyproject(source: str) -> Dict[str, Any]:
    with open(os.path.join(source, "pyproject.toml"), encoding="utf-8") as stream:
        text = stream.read()
    try:
        import tomllib  # Python 3.11 and later
    except ImportError:
        return read_toml(text)
    return tomllib.loads(text)


class _Project:
    """What the archives are made of, from pyproject.toml."""

    def __init__(self, source: str) -> None:
        document = _load_pyproject(source)
        project = document.get("project", {})
        try:
            self.name: str = project["name"]
            self.version: str = project["version"]
        except KeyError as missing:
            raise ValueError("pyproject.toml: [project] has no %s" % missing)
        self.summary: str = project.get("description", "")
        self.requires_python: str = project.get("requires-python", "")
        self.dependencies: List[str] = list(project.get("dependencies", []))
        options = document.get("tool", {}).get("crateclashers-build", {})
        self.modules: List[str] = list(options.get("modules", []))
        if not self.modules:
            raise ValueError("pyproject.toml: [tool.crateclashers-build] names no modules")
        self.source = source
        # The file name form of the name (PEP 427, PEP 503).
        self.normalized = re.sub(r"[-_.]+", "_", self.name).lower()
        self.stem = "%s-%s" % (self.normalized, self.version)

    def metadata(self) -> bytes:
        lines = ["Metadata-Version: 2.1", "Name: " + self.name, "Version: " + self.version]
        if self.summary:
            lines.append("Summary: " + self.summary)
        if self.requires_python:
            lines.append("Requires-Python: " + self.requires_python)
        lines += ["Requires-Dist: " + dependency for dependency in self.dependencies]
        return ("\n".join(lines) + "\n").encode("utf-8")

    def module_files(self) -> List[Tuple[str, bytes]]:
        files = []
        for module in self.modules:
            name = module + ".py"
            with open(os.path.join(self.source, name), "rb") as stream:
                files.append((name, stream.read()))
        return files


# ---- archives ---------------------------------------------------------------

def _timestamp() -> float:
    # Reproducible when the caller asks for it; zip cannot go before 1980.
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    return max(float(epoch), 315532800.0) if epoch else time.time()


def _record_line(path: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "%s,sha256=%s,%d" % (path, digest.decode("ascii"), len(data))


def _write_wheel(project: _Project, directory: str, files: List[Tuple[str, bytes]]) -> str:
    dist_info = project.stem + ".dist-info"
    wheel = (
        "Wheel-Version: 1.0\nGenerator: %s\nRoot-Is-Purelib: true\nTag: py3-none-any\n" % _GENERATOR
    ).encode("utf-8")
    files = files + [
        (dist_info + "/METADATA", project.metadata()),
        (dist_info + "/WHEEL", wheel),
    ]
    record_path = dist_info + "/RECORD"
    record = "".join(_record_line(path, data) + "\n" for path, data in files)
    record += record_path + ",,\n"
    files.append((record_path, record.encode("utf-8")))

    name = project.stem + "-py3-none-any.whl"
    stamp = time.gmtime(_timestamp())[:6]
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data in files:
            entry = zipfile.ZipInfo(path, date_time=stamp)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)
    return name


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def build_wheel(
    wheel_directory: str,
    config_settings: Optional[Dict[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    """Writes the wheel into wheel_directory and returns its file name."""
    project = _Project(_source_dir())
    return _write_wheel(project, wheel_directory, project.module_files())


def build_editable(
    wheel_directory: str,
    config_settings: Optional[Dict[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    """Writes a wheel that installs only a .pth file naming the source
    folder, so the installed modules are the files of the tree."""
    project = _Project(_source_dir())
    pth = (os.path.abspath(project.source) + "\n").encode("utf-8")
    return _write_wheel(project, wheel_directory, [(project.normalized + ".pth", pth)])


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    """Writes the source archive into sdist_directory and returns its file
    name: what it takes to build the wheel again, and PKG-INFO."""
    project = _Project(_source_dir())
    with open(os.path.join(project.source, "pyproject.toml"), "rb") as stream:
        pyproject = stream.read()
    with open(os.path.abspath(__file__), "rb") as stream:
        backend = stream.read()
    backend_folder = os.path.relpath(_BACKEND_DIR, project.source).replace(os.sep, "/")
    files = [
        ("pyproject.toml", pyproject),
        ("PKG-INFO", project.metadata()),
        (backend_folder + "/" + os.path.basename(__file__), backend),
    ] + project.module_files()

    name = project.stem + ".tar.gz"
    stamp = _timestamp()
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for path, data in files:
            entry = tarfile.TarInfo(project.stem + "/" + path)
            entry.size = len(data)
            entry.mtime = int(stamp)
            entry.mode = 0o644
            archive.addfile(entry, io.BytesIO(data))
    return name
