#!/usr/bin/python3
"""The offline package tool stand-in, driven as the program drives it: each command's success
and failure, exit 2 for what it does not support, the uvx launcher passing standard input
through, and a Debian python3-* distribution importable after pip sync."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

UV = os.environ.get("HALVET_UV") or os.path.join(
    os.path.dirname(__file__), "..", "..", "resources", "runtime-bootstrap", "x86_64-unknown-linux-gnu", "uv")
DIST_PACKAGES = "/usr/lib/python3/dist-packages"
UVX_TEXT = '#!/bin/sh\nexec "$(dirname "$0")/uv" tool run "$@"\n'
INDEX_VARIABLES = ["UV_DEFAULT_INDEX", "UV_INDEX_URL", "PIP_INDEX_URL", "UV_INDEX", "UV_EXTRA_INDEX_URL",
                   "PIP_EXTRA_INDEX_URL", "UV_INDEX_STRATEGY", "UV_PYTHON_INSTALL_MIRROR"]


def write_wheel(folder, name, version, requires=(), modules=None, scripts=None):
    stem = name.replace("-", "_")
    info = "%s-%s.dist-info" % (stem, version)
    files = dict(modules or {stem + ".py": "VALUE = %r\n" % version})
    files[info + "/METADATA"] = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version)
                                 + "".join("Requires-Dist: %s\n" % r for r in requires))
    files[info + "/WHEEL"] = "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    if scripts:
        files[info + "/entry_points.txt"] = "[console_scripts]\n" + "".join(
            "%s = %s\n" % item for item in scripts.items())
    files[info + "/RECORD"] = "".join("%s,,\n" % p for p in files) + info + "/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(folder, "%s-%s-py3-none-any.whl" % (stem, version)), "w") as z:
        for path, text in files.items():
            z.writestr(path, text)


class StandIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="halvet-uv-test-")
        cls.env = {k: v for k, v in os.environ.items() if k not in INDEX_VARIABLES}
        cls.env.update(HOME=cls.root, UV_PYTHON_INSTALL_DIR=os.path.join(cls.root, "python"),
                       UV_CACHE_DIR=os.path.join(cls.root, "cache", "uv"),
                       UV_PYTHON_CACHE_DIR=os.path.join(cls.root, "cache", "python"),
                       UV_PYTHON_INSTALL_BIN="false")
        cls.wheels = os.path.join(cls.root, "wheels")
        os.makedirs(cls.wheels)
        write_wheel(cls.wheels, "alpha", "1.0", requires=["beta>=2"])
        write_wheel(cls.wheels, "beta", "2.1")
        write_wheel(cls.wheels, "echoer", "1.0",
                    modules={"echoer.py": "import sys\ndef main():\n    sys.stdout.write(sys.stdin.read().upper())\n"},
                    scripts={"echoer": "echoer:main"})
        version = "%d.%d" % sys.version_info[:2]
        system = subprocess.run(["/usr/bin/python3", "-c", "import sys;print('%d.%d' % sys.version_info[:2])"],
                                capture_output=True, text=True).stdout.strip()
        cls.version = system or version
        done = cls.uv(["python", "install", cls.version])
        assert done.returncode == 0, done.stderr
        found = [d for d in os.listdir(cls.env["UV_PYTHON_INSTALL_DIR"]) if d.startswith("cpython-" + cls.version)]
        cls.python = os.path.join(cls.env["UV_PYTHON_INSTALL_DIR"], found[0], "bin", "python3")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def uv(cls, args, extra_env=None, stdin=None, program=UV):
        env = dict(cls.env)
        env.update(extra_env or {})
        return subprocess.run([program] + args, capture_output=True, text=True, env=env, input=stdin, timeout=300)

    def new_env(self, name):
        path = os.path.join(self.root, "envs", name)
        made = self.uv(["venv", "--python", self.python, path])
        self.assertEqual(made.returncode, 0, made.stderr)
        return os.path.join(path, "bin", "python")

    def write(self, name, text):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_python_install_gives_a_running_interpreter_and_fails_for_an_absent_version(self):
        run = subprocess.run([self.python, "-c", "import sys; print(sys.prefix)"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0)
        again = self.uv(["python", "install", self.version])
        self.assertEqual(again.returncode, 0, again.stderr)
        missing = self.uv(["python", "install", "2.1"])
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no local CPython 2.1; offline, nothing can be downloaded (found: ", missing.stderr)
        self.assertIn(self.version, missing.stderr)

    def test_venv_makes_an_environment_and_fails_for_a_missing_interpreter(self):
        python = self.new_env("plain")
        self.assertTrue(os.access(python, os.X_OK))
        bad = self.uv(["venv", "--python", os.path.join(self.root, "no-python"), os.path.join(self.root, "x")])
        self.assertNotEqual(bad.returncode, 0)
        self.assertTrue(bad.stderr.strip())

    def test_compile_sync_and_check_over_a_wheel_folder(self):
        index = {"UV_DEFAULT_INDEX": "file://" + self.wheels}
        python = self.new_env("synced")
        lock = os.path.join(self.root, "lock.txt")
        compiled = self.uv(["pip", "compile", "--python", python, "-o", lock, self.write("in.txt", "alpha\n")], index)
        self.assertEqual(compiled.returncode, 0, compiled.stderr)
        with open(lock) as f:
            self.assertEqual(f.read(), "alpha==1.0\nbeta==2.1\n")
        # A constraint that no wheel satisfies fails the resolution and writes nothing.
        other = os.path.join(self.root, "none.txt")
        failed = self.uv(["pip", "compile", "-c", self.write("c.txt", "beta<2\n"), "--python", python,
                          "-o", other, self.write("in2.txt", "alpha\n")], index)
        self.assertEqual(failed.returncode, 1)
        self.assertFalse(os.path.exists(other))

        synced = self.uv(["pip", "sync", "--python", python, lock], index)
        self.assertEqual(synced.returncode, 0, synced.stderr)
        self.assertEqual(self.uv(["pip", "check", "--python", python]).returncode, 0)

        # Syncing to alpha alone removes beta; the check names the missing requirement.
        synced = self.uv(["pip", "sync", "--python", python, self.write("only.txt", "alpha==1.0\n")], index)
        self.assertEqual(synced.returncode, 0, synced.stderr)
        gone = subprocess.run([python, "-c", "import beta"], capture_output=True)
        self.assertNotEqual(gone.returncode, 0)
        check = self.uv(["pip", "check", "--python", python])
        self.assertEqual(check.returncode, 1)
        self.assertEqual(check.stderr.strip(), "alpha 1.0 requires beta, which is not installed.")

        write_wheel(self.wheels, "beta", "1.5")
        synced = self.uv(["pip", "sync", "--python", python, self.write("old.txt", "alpha==1.0\nbeta==1.5\n")], index)
        self.assertEqual(synced.returncode, 0, synced.stderr)
        check = self.uv(["pip", "check", "--python", python])
        self.assertEqual(check.stderr.strip(), "alpha 1.0 has requirement beta>=2, but you have beta 1.5.")

        missing = self.uv(["pip", "sync", "--python", python, self.write("absent.txt", "gamma==1.0\n")], index)
        self.assertEqual(missing.returncode, 1)
        self.assertIn("gamma", missing.stderr)

    # Debian's packages as a user has them: the pins hold what each one needs, found in the
    # distribution's metadata or, when that names none, in the owning package's Depends.
    DEBIAN_ROWS = [
        # requirement, module imported, pinned distributions
        ("PyYAML", "yaml", {"pyyaml"}),
        ("openpyxl", "openpyxl", {"et-xmlfile", "jdcal", "lxml", "openpyxl"}),
        ("python-docx", "docx", {"lxml", "python-docx"}),
        ("XlsxWriter", "xlsxwriter", {"xlsxwriter"}),
    ]

    @staticmethod
    def debian_has(module):
        return any(os.path.exists(os.path.join(DIST_PACKAGES, module + suffix)) for suffix in ("", ".py"))

    def compile_pins(self, python, requirement, name):
        lock = os.path.join(self.root, name + ".lock")
        compiled = self.uv(["pip", "compile", "--python", python, "-o", lock, self.write(name + ".in", requirement + "\n")])
        self.assertEqual(compiled.returncode, 0, compiled.stderr)
        with open(lock) as f:
            return lock, {line.split("==", 1)[0] for line in f.read().split()}

    def test_a_debian_distribution_is_importable_after_sync_with_its_dependencies(self):
        for requirement, module, pinned in self.DEBIAN_ROWS:
            with self.subTest(requirement=requirement):
                if not self.debian_has(module):
                    self.skipTest("Debian's package of %s is not installed" % requirement)
                python = self.new_env("debian-" + module)
                lock, names = self.compile_pins(python, requirement, "debian-" + module)
                self.assertEqual(names, pinned)
                synced = self.uv(["pip", "sync", "--python", python, lock])
                self.assertEqual(synced.returncode, 0, synced.stderr)
                run = subprocess.run([python, "-c", "import %s; print('ok')" % module], capture_output=True, text=True)
                self.assertEqual(run.stdout.strip(), "ok", run.stderr)
                check = self.uv(["pip", "check", "--python", python])
                self.assertEqual(check.returncode, 0, check.stderr)

    def test_a_link_wheel_left_by_an_older_stand_in_is_written_again(self):
        if not self.debian_has("openpyxl"):
            self.skipTest("Debian's openpyxl is not installed")
        python = self.new_env("stale")
        self.compile_pins(python, "openpyxl", "first")
        wheels = os.path.join(self.env["UV_PYTHON_INSTALL_DIR"], ".debian-links", "wheels")
        [wheel] = [n for n in os.listdir(wheels) if n.startswith("openpyxl-")]
        version = wheel.split("-")[1]
        # The older stand-in wrote openpyxl's link wheel without requirements.
        os.remove(os.path.join(wheels, wheel))
        write_wheel(wheels, "openpyxl", version)
        _, names = self.compile_pins(python, "openpyxl", "again")
        self.assertIn("et-xmlfile", names)
        with zipfile.ZipFile(os.path.join(wheels, wheel)) as z:
            metadata = z.read("openpyxl-%s.dist-info/METADATA" % version).decode()
        self.assertIn("Requires-Dist: lxml\n", metadata)

    def test_the_check_reads_an_egg_info_file_as_its_metadata(self):
        python = self.new_env("egg-file")
        site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                              capture_output=True, text=True).stdout.strip()
        with open(os.path.join(site, "gamma-1.0.egg-info"), "w") as f:
            f.write("Metadata-Version: 1.1\nName: gamma\nVersion: 1.0\nRequires-Dist: delta\n\nlong text\n")
        check = self.uv(["pip", "check", "--python", python])
        self.assertEqual(check.returncode, 1)
        self.assertEqual(check.stderr.strip(), "gamma 1.0 requires delta, which is not installed.")

    def test_uvx_runs_a_tool_with_standard_input_passed_through(self):
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        shutil.copy(UV, os.path.join(bin_dir, "uv"))
        uvx = self.write("bin/uvx", UVX_TEXT)
        os.chmod(uvx, 0o755)
        index = {"UV_DEFAULT_INDEX": self.wheels}
        run = self.uv(["echoer"], index, stdin="hello\n", program=uvx)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "HELLO\n")
        self.assertTrue(os.path.isdir(os.path.join(self.env["UV_PYTHON_INSTALL_DIR"], ".tools", "echoer")))
        again = self.uv(["--from", "echoer", "echoer"], index, stdin="x", program=uvx)
        self.assertEqual(again.stdout, "X")
        missing = self.uv(["no-such-tool"], index, program=uvx)
        self.assertEqual(missing.returncode, 1)
        self.assertTrue(missing.stderr.strip())

    def test_anything_else_exits_2(self):
        for args in (["pip", "install", "alpha"], ["self", "update"], ["tool", "run"], []):
            run = self.uv(args)
            self.assertEqual(run.returncode, 2, args)
            self.assertTrue(run.stderr.startswith("error: not supported by the offline stand-in:"), run.stderr)


if __name__ == "__main__":
    unittest.main()
