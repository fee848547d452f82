"""Tests of the client's build backend (build_backend/crateclashers_build.py):
the archives it writes for pip, read back as an installer reads them."""

from __future__ import annotations

import base64
import contextlib
import hashlib
import os
import sys
import tarfile
import tempfile
import unittest
import zipfile
from typing import Iterator

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "build_backend"))

import crateclashers_build as backend  # noqa: E402

STEM = "crateclashers_client-0.1.0"
DIST_INFO = STEM + ".dist-info"


@contextlib.contextmanager
def working_directory(path: str) -> Iterator[None]:
    """The hooks run in the folder of pyproject.toml, as pip runs them."""
    before = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(before)


def read(path: str) -> bytes:
    with open(path, "rb") as stream:
        return stream.read()


class Archives(unittest.TestCase):
    def setUp(self) -> None:
        out = tempfile.TemporaryDirectory()
        self.addCleanup(out.cleanup)
        self.out = out.name

    def wheel(self, hook, source: str = HERE) -> zipfile.ZipFile:
        with working_directory(source):
            name = hook(self.out)
        self.assertEqual(name, STEM + "-py3-none-any.whl")
        archive = zipfile.ZipFile(os.path.join(self.out, name))
        self.addCleanup(archive.close)
        return archive

    def check_record(self, archive: zipfile.ZipFile) -> None:
        """RECORD lists every other file with its hash and size, itself without."""
        lines = archive.read(DIST_INFO + "/RECORD").decode("utf-8").splitlines()
        listed = {}
        for line in lines:
            path, digest, size = line.rsplit(",", 2)
            listed[path] = (digest, size)
        self.assertEqual(sorted(listed), sorted(archive.namelist()))
        self.assertEqual(listed.pop(DIST_INFO + "/RECORD"), ("", ""))
        for path, (digest, size) in listed.items():
            data = archive.read(path)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            self.assertEqual(digest, "sha256=" + expected.decode("ascii"), path)
            self.assertEqual(int(size), len(data), path)

    def test_the_wheel_holds_the_module_and_its_metadata(self) -> None:
        archive = self.wheel(backend.build_wheel)
        self.assertEqual(
            sorted(archive.namelist()),
            ["crateclashers_client-0.1.0.dist-info/METADATA",
             "crateclashers_client-0.1.0.dist-info/RECORD",
             "crateclashers_client-0.1.0.dist-info/WHEEL",
             "crateclashers_client.py"],
        )
        self.assertEqual(archive.read("crateclashers_client.py"),
                         read(os.path.join(HERE, "crateclashers_client.py")))
        metadata = archive.read(DIST_INFO + "/METADATA").decode("utf-8").splitlines()
        self.assertEqual(metadata[:3], ["Metadata-Version: 2.1", "Name: crateclashers-client",
                                        "Version: 0.1.0"])
        self.assertIn("Requires-Python: >=3.9", metadata)
        self.assertFalse([line for line in metadata if line.startswith("Requires-Dist")])
        wheel = archive.read(DIST_INFO + "/WHEEL").decode("utf-8").splitlines()
        self.assertIn("Root-Is-Purelib: true", wheel)
        self.assertIn("Tag: py3-none-any", wheel)
        self.check_record(archive)

    def test_the_sdist_builds_the_same_wheel(self) -> None:
        with working_directory(HERE):
            name = backend.build_sdist(self.out)
        self.assertEqual(name, STEM + ".tar.gz")
        unpacked = os.path.join(self.out, "unpacked")
        with tarfile.open(os.path.join(self.out, name)) as archive:
            self.assertEqual(
                sorted(archive.getnames()),
                [STEM + "/PKG-INFO", STEM + "/build_backend/crateclashers_build.py",
                 STEM + "/crateclashers_client.py", STEM + "/pyproject.toml"],
            )
            # Extracted as plain data where this Python has the filter.
            if hasattr(tarfile, "data_filter"):
                archive.extractall(unpacked, filter="data")
            else:
                archive.extractall(unpacked)
        source = os.path.join(unpacked, STEM)
        self.assertEqual(read(os.path.join(source, "pyproject.toml")),
                         read(os.path.join(HERE, "pyproject.toml")))
        rebuilt = self.wheel(backend.build_wheel, source)
        self.assertEqual(rebuilt.read("crateclashers_client.py"),
                         read(os.path.join(HERE, "crateclashers_client.py")))
        self.check_record(rebuilt)

    def test_the_editable_wheel_points_at_the_tree(self) -> None:
        archive = self.wheel(backend.build_editable)
        self.assertIn(DIST_INFO + "/METADATA", archive.namelist())
        self.assertEqual(archive.read("crateclashers_client.pth").decode("utf-8"), HERE + "\n")
        self.assertNotIn("crateclashers_client.py", archive.namelist())
        self.check_record(archive)


class ReadingPyproject(unittest.TestCase):
    def test_the_fallback_reader_agrees_with_tomllib(self) -> None:
        text = read(os.path.join(HERE, "pyproject.toml")).decode("utf-8")
        document = backend.read_toml(text)
        self.assertEqual(document["tool"]["crateclashers-build"]["modules"],
                         ["crateclashers_client"])
        self.assertEqual(document["build-system"]["requires"], [])
        try:
            import tomllib
        except ImportError:
            self.skipTest("tomllib comes with Python 3.11")
        self.assertEqual(document, tomllib.loads(text))

    def test_the_fallback_reader_refuses_what_it_does_not_know(self) -> None:
        self.assertEqual(backend.read_toml('a = "x # y"  # note\nb = ["p", "q",]\n'),
                         {"a": "x # y", "b": ["p", "q"]})
        for text, message in (
            ("license = {text = \"x\"}\n", "line 1: not a basic string"),
            ("[project]\nname = 'single'\n", "line 2: not a basic string"),
            ("x = [1, 2]\n", "line 1: arrays may hold only basic strings"),
            ("just words\n", "line 1: not understood"),
        ):
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as caught:
                    backend.read_toml(text)
                self.assertIn(message, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
