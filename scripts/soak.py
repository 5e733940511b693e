#!/usr/bin/env python3
"""Sync soak: the built program against the Google emulator.

A writer keeps creating and rewriting files (0 B to 2 MiB, names with spaces
and non-ASCII letters) while the program is killed with SIGKILL at random
moments and started again; then a batch of new files goes up under random
transient faults (429, 500, 503, dropped connections, answers lost after the
work was done). Once the program has settled, every local file must be the
content of exactly one Drive file at the mirrored path. Prints the figures and
ends with 1 when anything was lost, duplicated or corrupted.

Usage: scripts/soak.py [--kills N] [--files N] [--long] [--seed N] [--keep]
  (defaults: 20 kills, 500 files; --long: 100 kills, 5,000 files)
Needs the Linux build (scripts/build.sh; --build names another build folder).
"""

import argparse
import faulthandler
import hashlib
import http.client
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = Path("stage/Corvane/Corvane")  # below the build folder
EMULATOR = Path("tools/google-emulator/google-emulator")
ACCOUNT = "account-50a4e001"
CLIENT_ID = "135792468-soak.apps.googleusercontent.com"
REDIRECT = "http://127.0.0.1:9/"
DRIVE_FILE_SCOPE = "https://www.googleapis.com/auth/drive.file"
FOLDER_TYPE = "application/vnd.google-apps.folder"
BUILD = ROOT / "build"
MIB = 1024 * 1024
CHUNK = 256 * 1024

# Name parts: spaces, accents, other scripts, a character outside the BMP.
STEMS = ["holiday photo", "Übersicht März", "naïve café", "résumé final", "日本語 ファイル",
         "Ωmega notes", "report 2026", "smörgåsbord", "emoji 🎉 party", "plain"]
FOLDERS = ["", "Sub folder", "Ordner ä", "Ordner ä/Tief ö", "documents/2026 Q4", "ñandú"]
EXTENSIONS = [".txt", ".bin", ".jpg", ".docx", ""]


class SoakFailure(Exception):
    pass


def log(text):
    print(text, flush=True)


# --- The emulator ------------------------------------------------------------

class Emulator:
    def __init__(self, scratch):
        self.out = open(scratch / "emulator.log", "w+b")
        self.process = subprocess.Popen([str(BUILD / EMULATOR), "--port", "0"], stdout=self.out,
                                        stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        self.base = None
        while time.monotonic() < deadline and self.base is None:
            self.out.seek(0)
            for line in self.out.read().decode(errors="replace").splitlines():
                if line.startswith("google-emulator listening on "):
                    self.base = line.split(" on ", 1)[1].strip()
            time.sleep(0.05)
        if self.base is None:
            raise SoakFailure("the Google emulator did not start")
        parsed = urllib.parse.urlsplit(self.base)
        self.host, self.port = parsed.hostname, parsed.port

    def request(self, method, path, body=None, headers=None, timeout=120):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            data = None
            all_headers = dict(headers or {})
            if body is not None and not isinstance(body, (bytes, str)):
                data = json.dumps(body).encode()
                all_headers["Content-Type"] = "application/json"
            elif body is not None:
                data = body.encode() if isinstance(body, str) else body
            connection.request(method, path, body=data, headers=all_headers)
            answer = connection.getresponse()
            return answer.status, dict(answer.getheaders()), answer.read()
        finally:
            connection.close()

    def control(self, method, path, body=None):
        status, _, data = self.request(method, "/__emulator/" + path, body)
        if status != 200:
            raise SoakFailure(f"emulator control {method} {path} answered {status}: {data!r}")
        return json.loads(data) if data else None

    def sign_in(self):
        """The code exchange's answer, as the program's own sign-in would get it."""
        query = urllib.parse.urlencode({"response_type": "code", "client_id": CLIENT_ID,
                                        "redirect_uri": REDIRECT, "scope": DRIVE_FILE_SCOPE})
        status, headers, _ = self.request("GET", "/o/oauth2/auth?" + query)
        location = headers.get("Location", "")
        code = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query).get("code", [""])[0]
        if status != 302 or not code:
            raise SoakFailure(f"the emulator's consent gave no code: {status} {location}")
        form = urllib.parse.urlencode({"grant_type": "authorization_code", "code": code,
                                       "client_id": CLIENT_ID, "client_secret": "soak-secret",
                                       "redirect_uri": REDIRECT})
        status, _, data = self.request(
            "POST", "/token", form, {"Content-Type": "application/x-www-form-urlencoded"})
        if status != 200:
            raise SoakFailure(f"the emulator's token exchange answered {status}: {data!r}")
        return json.loads(data)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()


# --- The program ---------------------------------------------------------------

class Program:
    def __init__(self, scratch, base):
        self.app_dir = scratch / "appdata/Corvane"
        self.env = dict(os.environ)
        self.env.update({
            "HOME": str(scratch / "home"), "APPDATA": str(scratch / "appdata"),
            "XDG_RUNTIME_DIR": str(scratch / "runtime"),
            "XDG_CONFIG_HOME": str(scratch / "config"), "XDG_DATA_HOME": str(scratch / "data"),
            "XDG_CACHE_HOME": str(scratch / "cache"), "QT_QPA_PLATFORM": "offscreen",
            "CORVANE_GOOGLE_ENDPOINT": base,
        })
        for name in ("home", "config", "data", "cache"):
            (scratch / name).mkdir(parents=True, exist_ok=True)
        (scratch / "runtime").mkdir(mode=0o700, exist_ok=True)
        (self.app_dir / "tokens").mkdir(parents=True, exist_ok=True)
        self.process = None
        self.output = open(scratch / "program.log", "ab")
        self.starts = 0

    def seed(self, emulator, source, destination):
        # The plain token form that older installs wrote.
        answer = emulator.sign_in()
        expiry = time.gmtime(time.time() + answer["expires_in"])
        token = {"type": "authorized_user", "token": answer["access_token"],
                 "refresh_token": answer["refresh_token"],
                 "token_uri": emulator.base + "/token", "client_id": CLIENT_ID,
                 "client_secret": "soak-secret", "scopes": [DRIVE_FILE_SCOPE],
                 "expiry": time.strftime("%Y-%m-%dT%H:%M:%SZ", expiry)}
        (self.app_dir / "tokens" / f"{ACCOUNT}.json").write_text(json.dumps(token, indent=2))
        settings = {
            "accounts": [{"id": ACCOUNT, "label": "soak@example.com",
                          "source_folders": [{"path": str(source), "drive_path": "Soak",
                                              "drive_name": "Soak"}],
                          "drive_folder_id": destination,
                          "drive_folder_name": "Corvane Backup"}],
            "active_account_id": ACCOUNT, "monitoring_enabled": True,
            "sync_existing_on_start": True, "auto_check_updates": False,
            "continuous_sync_defaults_applied": True,
        }
        (self.app_dir / "settings.json").write_text(json.dumps(settings, indent=2))

    def start(self):
        self.starts += 1
        self.process = subprocess.Popen([str(BUILD / PROGRAM), "--quiet"], env=self.env,
                                        stdout=self.output, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        """SIGTERM, as at the end of a session: the exit code, or None when not running."""
        if not self.alive():
            return None
        self.process.terminate()
        try:
            return self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return "killed after SIGTERM did not end it"

    def activity(self):
        try:
            return (self.app_dir / "activity.log").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def prepared_count(self):
        return self.activity().count("] Monitoring preparation completed.")

    def database_counts(self):
        """(queued rows, kept upload sessions), or None while it cannot be read."""
        path = self.app_dir / "sync.sqlite3"
        if not path.exists():
            return None
        try:
            connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
            try:
                queued = connection.execute("SELECT COUNT(*) FROM upload_queue").fetchone()[0]
                sessions = connection.execute("SELECT COUNT(*) FROM upload_sessions").fetchone()[0]
                return queued, sessions
            finally:
                connection.close()
        except sqlite3.Error:
            return None


# --- The writer ----------------------------------------------------------------

def random_size(rng):
    pick = rng.random()
    if pick < 0.06:
        return 0
    if pick < 0.10:
        return rng.choice([1, CHUNK - 1, CHUNK, CHUNK + 1, 2 * MIB])
    if pick < 0.45:
        return rng.randint(1, 1024)
    if pick < 0.75:
        return rng.randint(1024, 64 * 1024)
    if pick < 0.92:
        return rng.randint(64 * 1024, 700 * 1024)
    return rng.randint(700 * 1024, 2 * MIB)


class Writer:
    """Creates and rewrites files below `source`: in place, in pieces, or
    written aside and moved in (as editors save)."""

    def __init__(self, source, aside, rng):
        self.source, self.aside, self.rng = source, aside, rng
        self.files = []  # relative paths, in creation order
        self.versions = {}
        self.writes = 0
        self._stop = threading.Event()
        self._thread = None
        self.error = None

    def _content(self, relative, size):
        version = self.versions.get(relative, 0) + 1
        self.versions[relative] = version
        header = f"{relative}\nversion {version}\n".encode()
        if size <= len(header):
            return header[:size]
        return header + self.rng.randbytes(size - len(header))

    def write(self, relative):
        path = self.source / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        content = self._content(relative, random_size(self.rng))
        if self.rng.random() < 0.3:
            temporary = self.aside / f"save-{self.writes}.tmp"
            temporary.write_bytes(content)
            os.replace(temporary, path)
        else:
            with open(path, "wb") as out:
                # Larger files arrive in pieces, as a slow save would.
                for at in range(0, len(content), 512 * 1024):
                    out.write(content[at:at + 512 * 1024])
                    out.flush()
        if self.versions[relative] == 1:
            self.files.append(relative)
        self.writes += 1

    def new_name(self, folders):
        folder = self.rng.choice(folders)
        name = f"{self.rng.choice(STEMS)} {len(self.files)}{self.rng.choice(EXTENSIONS)}"
        return f"{folder}/{name}" if folder else name

    def _run(self, limit, pause):
        try:
            while not self._stop.is_set():
                if self.files and (len(self.files) >= limit or self.rng.random() < 0.55):
                    self.write(self.rng.choice(self.files))
                else:
                    self.write(self.new_name(FOLDERS))
                self._stop.wait(self.rng.uniform(*pause))
        except Exception as error:  # reported by stop()
            self.error = error

    def start(self, limit, pause=(0.01, 0.15)):
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, args=(limit, pause), daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join()
        if self.error:
            raise SoakFailure(f"the writer failed: {self.error}")


# --- Faults --------------------------------------------------------------------

FAULT_KINDS = [{"status": 429}, {"status": 500}, {"status": 503}, {"drop": True},
               {"drop_response": True}]
FAULT_PATHS = ["/drive/v3/", "/upload/drive/v3/"]
FAULT_COUNT = 1_000_000


def fault_rules(rate):
    # Rules are tried in order and a spared request goes on to the next, so
    # each kind gets the chance that makes the total per Drive request `rate`.
    each = 1 - (1 - rate) ** (1 / len(FAULT_KINDS))
    return [dict(kind, method="", path=path, count=FAULT_COUNT, probability=each)
            for path in FAULT_PATHS for kind in FAULT_KINDS]


def slow_answers():
    # During the kills: some answers come late after the work was done (an
    # upload's last chunk already made the file), so that kills land there.
    return [{"method": "PUT", "path": "/upload/drive/v3/files", "chunks_only": True,
             "count": FAULT_COUNT, "answer_delay_ms": 1500, "probability": 0.3},
            {"method": "POST", "path": "/drive/v3/files", "count": FAULT_COUNT,
             "answer_delay_ms": 1500, "probability": 0.3}]


def faults_hit(emulator):
    return sum(FAULT_COUNT - rule["count"] for rule in emulator.control("GET", "state")["faults"])


# --- Waiting and checking -------------------------------------------------------

def wait_until(seconds, condition, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise SoakFailure(f"timed out after {seconds:.0f} s waiting for {what}")


def settle(program, seconds):
    """Waits until the queue and the kept upload sessions stay empty."""
    quiet_since = None
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not program.alive():
            raise SoakFailure("the program ended by itself while settling")
        if program.database_counts() == (0, 0):
            quiet_since = quiet_since or time.monotonic()
            # Longer than the settle time plus a stability window, so no event
            # of the writer's last files is still on its way to the queue.
            if time.monotonic() - quiet_since >= 5:
                return
        else:
            quiet_since = None
        time.sleep(0.25)
    raise SoakFailure(f"the program did not settle within {seconds:.0f} s "
                      f"(queued rows, kept sessions: {program.database_counts()})")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(MIB), b""):
            digest.update(block)
    return digest.hexdigest()


def check_mirror(emulator, source, destination):
    """Counts files, lost, duplicate and corrupt; lists what was wrong."""
    items = [item for item in emulator.control("GET", "state")["items"] if not item["trashed"]]
    children = {}
    for item in items:
        for parent in item["parents"]:
            children.setdefault(parent, []).append(item)
    problems = []
    figures = {"files": 0, "lost": 0, "duplicate": 0, "corrupt": 0}

    def named(parent, name, folder):
        return [item for item in children.get(parent, [])
                if item["name"] == name and (item["mimeType"] == FOLDER_TYPE) == folder]

    def count_below(drive_id, relative):
        # Everything in a second Drive folder of one name is a duplicate.
        for item in children.get(drive_id, []):
            figures["duplicate"] += 1
            problems.append(f"duplicate: {relative}{item['name']} in a second Drive folder")

    def walk(local, drive_id, relative):
        entries = sorted(os.scandir(local), key=lambda entry: entry.name)
        local_names = {entry.name for entry in entries}
        for entry in entries:
            path = f"{relative}{entry.name}"
            if entry.is_dir(follow_symlinks=False):
                folders = named(drive_id, entry.name, True)
                if not folders:
                    lost = sum(len(files) for _, _, files in os.walk(entry.path))
                    figures["files"] += lost
                    figures["lost"] += lost
                    problems.append(f"lost: no Drive folder for {path}/ ({lost} file(s))")
                    continue
                if len(folders) > 1:
                    figures["duplicate"] += len(folders) - 1
                    problems.append(f"duplicate: {len(folders)} Drive folders for {path}/")
                walk(entry.path, folders[0]["id"], path + "/")
                for extra in folders[1:]:
                    count_below(extra["id"], path + "/")
                continue
            figures["files"] += 1
            copies = named(drive_id, entry.name, False)
            if not copies:
                figures["lost"] += 1
                problems.append(f"lost: {path}")
            elif len(copies) > 1:
                figures["duplicate"] += len(copies) - 1
                problems.append(f"duplicate: {len(copies)} Drive files for {path}")
            elif copies[0].get("sha256Checksum") != sha256_of(entry.path):
                figures["corrupt"] += 1
                problems.append(f"corrupt: {path} (Drive {copies[0].get('size')} bytes, "
                                f"local {entry.stat().st_size} bytes)")
        for item in children.get(drive_id, []):
            if item["name"] not in local_names:
                figures["duplicate"] += 1
                problems.append(f"duplicate: Drive item {relative}{item['name']} "
                                "has no local file")

    mapped = named(destination, "Soak", True)
    if len(mapped) != 1:
        raise SoakFailure(f"expected one mapping folder in the destination, found {len(mapped)}")
    walk(source, mapped[0]["id"], "")
    return figures, problems


# --- The soak --------------------------------------------------------------------

def run(args, scratch):
    started = time.monotonic()
    deadline = started + args.budget
    rng = random.Random(args.seed)
    source = scratch / "sources/soak"
    aside = scratch / "aside"  # same file system: a save moves its file in
    source.mkdir(parents=True)
    aside.mkdir()

    emulator = Emulator(scratch)
    program = Program(scratch, emulator.base)
    writer = Writer(source, aside, rng)
    try:
        destination = emulator.control("POST", "items", {"name": "Corvane Backup"})["id"]
        program.seed(emulator, source, destination)
        for _ in range(20):  # something to find at the first start
            writer.write(writer.new_name(FOLDERS))

        log(f"== {args.kills} kills while a writer creates and rewrites files "
            f"(seed {args.seed}) ==")
        emulator.control("POST", "faults", slow_answers())
        writer.start(limit=args.kill_files)
        for kill in range(1, args.kills + 1):
            prepared = program.prepared_count()
            program.start()
            if rng.random() < 0.8:
                # Most kills come while uploads run (the first pass begins
                # about 2 s after the start has finished), the rest anywhere
                # in the start.
                try:
                    wait_until(60, lambda: program.prepared_count() > prepared,
                               "monitoring to resume")
                except SoakFailure as failure:
                    raise SoakFailure(f"{failure}; activity log ends:\n"
                                      f"{program.activity()[-3000:]}") from None
                time.sleep(rng.uniform(1.5, 6))
            else:
                time.sleep(rng.uniform(0.1, 3))
            if not program.alive():
                raise SoakFailure(f"the program ended by itself before kill {kill}")
            program.kill()
            if kill % 5 == 0 or kill == args.kills:
                log(f"  {kill} kills, {len(writer.files)} files, {writer.writes} writes, "
                    f"{time.monotonic() - started:.0f} s")
            if time.monotonic() > deadline:
                raise SoakFailure("the time budget ran out during the kills")
        slowed = faults_hit(emulator)
        synced_during_kills = program.activity().count("] Synced [")
        emulator.control("DELETE", "faults")
        prepared = program.prepared_count()
        program.start()
        time.sleep(2)
        writer.stop()
        wait_until(60, lambda: program.prepared_count() > prepared, "monitoring to resume")
        settle(program, max(30, deadline - time.monotonic()))
        first, first_problems = check_mirror(emulator, source, destination)
        log(f"  {synced_during_kills} uploads and {slowed} late answers during the kills")
        log(f"  settled: {first['files']} files, lost {first['lost']}, "
            f"duplicate {first['duplicate']}, corrupt {first['corrupt']}, "
            f"{time.monotonic() - started:.0f} s")

        log(f"== {args.files} new files under {args.fault_rate:.0%} transient faults ==")
        emulator.control("POST", "faults", fault_rules(args.fault_rate))
        before = len(writer.files)
        folders = [f"faults/batch {i // 50} ü" for i in range(0, args.files, 50)]
        folders += [f"{folder}/tiefer ß" for folder in folders[:3]]
        while len(writer.files) - before < args.files:
            writer.write(writer.new_name(folders))
            if rng.random() < 0.1:  # and some rewrites of what may be going up
                writer.write(rng.choice(writer.files[before:]))
            time.sleep(rng.uniform(0, 0.01))
        settle(program, max(30, deadline - time.monotonic()))
        injected = faults_hit(emulator)
        emulator.control("DELETE", "faults")
        figures, problems = check_mirror(emulator, source, destination)
        if args.keep:
            (scratch / "drive-state.json").write_text(
                json.dumps(emulator.control("GET", "state"), indent=1, ensure_ascii=False))
        stopped = program.stop()
        retries = program.activity().count("] Will retry [")
    finally:
        writer.stop()
        program.stop()
        emulator.stop()

    elapsed = time.monotonic() - started
    log("== soak figures ==")
    log(f"files {figures['files']}, writes {writer.writes}, kills {args.kills}, "
        f"faults injected {injected}, retry reports {retries}")
    log(f"lost {figures['lost']}, duplicate {figures['duplicate']}, "
        f"corrupt {figures['corrupt']}, time {elapsed:.0f} s")
    # The final check covers the files of the kills as well.
    for problem in (problems or first_problems)[:40]:
        log("  " + problem)
    if stopped not in (0, None):
        raise SoakFailure(f"the program's end after SIGTERM: {stopped}")
    return not first_problems and not problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--files", type=int, default=500, help="new files under faults")
    parser.add_argument("--kill-files", type=int, default=150,
                        help="how many files the writer keeps during the kills")
    parser.add_argument("--fault-rate", type=float, default=0.15)
    parser.add_argument("--long", action="store_true", help="100 kills and 5,000 files")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--budget", type=float, default=None,
                        help="seconds before the soak gives up (default 290, --long 3600)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--build", type=Path, default=ROOT / "build", help="the build folder")
    args = parser.parse_args()
    global BUILD
    BUILD = args.build.resolve()
    if args.long:
        args.kills, args.files, args.kill_files = 100, 5000, 400
    if args.budget is None:
        args.budget = 3600 if args.long else 290
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1_000_000)
    for needed in (PROGRAM, EMULATOR):
        if not os.access(BUILD / needed, os.X_OK):
            sys.exit(f"soak: {BUILD / needed} is missing; run scripts/build.sh first")

    # A time-out's SIGTERM still ends the program and the emulator.
    # (with where it was waiting, for a soak that ran out of time).
    def terminated(*_):
        faulthandler.dump_traceback(all_threads=False)
        sys.exit("soak: terminated")
    signal.signal(signal.SIGTERM, terminated)
    scratch = Path(tempfile.mkdtemp(prefix="corvane-soak-"))
    try:
        passed = run(args, scratch)
    except SoakFailure as failure:
        log(f"soak failed: {failure}")
        passed = False
    finally:
        if args.keep:
            log(f"scratch kept in {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    log("Soak passed." if passed else "Soak FAILED.")
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
