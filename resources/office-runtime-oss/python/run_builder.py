"""Runs the model's builder script for one office workspace and records what it produced.

Reads OFFICE_WORKSPACE_DIR, OFFICE_BUILDER_PATH, OFFICE_FINAL_DIR, OFFICE_QA_DIR and
OFFICE_ARTIFACT_TYPE; the builder runs under this interpreter in the workspace folder with
its output passed through. qa/build-manifest.json then lists every file of final/ with
its size and SHA-256. The exit status is the builder's.

When OFFICE_BUILDER_SHA256 is set, a builder whose content no longer has that hash is not
run (exit status 3). The builder's folder comes after the standard library and
site-packages on its module path, and its bytecode goes to a private folder.
"""
import datetime
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

REQUIRED = ("OFFICE_WORKSPACE_DIR", "OFFICE_BUILDER_PATH", "OFFICE_FINAL_DIR", "OFFICE_QA_DIR",
            "OFFICE_ARTIFACT_TYPE")


def now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def final_files(final_dir):
    files = []
    for root, _dirs, names in os.walk(final_dir):
        for name in sorted(names):
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            files.append({"path": os.path.relpath(path, final_dir), "size_bytes": os.path.getsize(path),
                          "sha256": digest(path)})
    files.sort(key=lambda f: f["path"])
    return files


# Runs argv[1] as __main__ with its folder appended to sys.path (the interpreter has -P).
BOOTSTRAP = (
    "import sys\n"
    "del sys.argv[0]\n"
    "import os.path, runpy\n"
    "sys.path.append(os.path.dirname(os.path.abspath(sys.argv[0])))\n"
    "runpy.run_path(sys.argv[0], run_name='__main__')\n"
)


def run_builder(builder, cwd):
    pycache = tempfile.mkdtemp(prefix="halvet-pycache-")
    try:
        child_env = dict(os.environ)
        child_env["PYTHONPYCACHEPREFIX"] = pycache
        return subprocess.call([sys.executable, "-P", "-c", BOOTSTRAP, builder], cwd=cwd,
                               stdin=subprocess.DEVNULL, env=child_env)
    finally:
        shutil.rmtree(pycache, ignore_errors=True)


def write_json(path, value):
    tmp = path + ".tmp-%d" % os.getpid()
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(tmp, path)


def main():
    for name in REQUIRED:
        if not os.environ.get(name):
            sys.stderr.write("run_builder: environment variable %s is not set\n" % name)
            return 2
    env = os.environ
    started = now()
    sys.stdout.flush()
    expected = env.get("OFFICE_BUILDER_SHA256")
    if expected and digest(env["OFFICE_BUILDER_PATH"]) != expected:
        sys.stderr.write("run_builder: the builder changed after it was checked\n")
        return 3
    code = run_builder(env["OFFICE_BUILDER_PATH"], env["OFFICE_WORKSPACE_DIR"])
    manifest = {
        "builder": env["OFFICE_BUILDER_PATH"],
        "exit_code": code,
        "started_at": started,
        "ended_at": now(),
        "artifact_type": env["OFFICE_ARTIFACT_TYPE"],
        "final_files": final_files(env["OFFICE_FINAL_DIR"]) if os.path.isdir(env["OFFICE_FINAL_DIR"]) else [],
    }
    os.makedirs(env["OFFICE_QA_DIR"], exist_ok=True)
    write_json(os.path.join(env["OFFICE_QA_DIR"], "build-manifest.json"), manifest)
    return code if code >= 0 else 1


if __name__ == "__main__":
    sys.exit(main())
