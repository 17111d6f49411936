#!/usr/bin/env bash
# Prints the program's memory as a user meets it: the release build started with a fresh home,
# a scripted OpenAI-compatible endpoint saved the way Settings saves it, then
#   - idle: 5 s after the address line, no page loaded (RSS, threads, anonymous and
#     file-backed parts, the shared libraries mapped);
#   - after every embedded page file was fetched once;
#   - the peak of one plain text turn (VmHWM after clear_refs);
#   - before and after three turns whose `files cat` returns 5 MiB.
# Figures only: nothing here passes or fails on a number.
#
#   scripts/measure-memory.sh [--wrap "<command>"] [--ordering-run] [--maps-to <file>] [program]
#     (default build/release/bin/halvet)
# --wrap runs the program under a command (scripts/code-order.sh: a tracing valgrind);
# --ordering-run ends after the plain text turn and one turn whose `files cat` returns a
# smaller file (ORDER_TOOL_BYTES, default 1 MiB), the road scripts/code-order.sh traces;
# --maps-to copies /proc/<pid>/maps there before the program is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
wrap="" ordering_run=0 maps_to=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --wrap) wrap=$2; shift 2 ;;
    --ordering-run) ordering_run=1; shift ;;
    --maps-to) maps_to=$2; shift 2 ;;
    *) break ;;
  esac
done
program=${1:-build/release/bin/halvet}
if [[ ! -x "$program" ]]; then
  echo "no program at $program; build it first: cmake --preset release && cmake --build --preset release" >&2
  exit 2
fi
web_dir=$(dirname "$program")/../frontend-dist
exec python3 - "$program" "$web_dir" "$wrap" "$ordering_run" "$maps_to" <<'PY'
import atexit, http.server, json, os, re, shlex, shutil, socketserver, subprocess, sys, tempfile, threading, time, urllib.request

program, web_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
wrap, ordering_run, maps_to = shlex.split(sys.argv[3]), sys.argv[4] == "1", sys.argv[5]
home = tempfile.mkdtemp(prefix="halvet-memory-")
BIG = 5 * 1024 * 1024


def chunk(delta, finish=None):
    return "data: " + json.dumps({"id": "chatcmpl-m", "object": "chat.completion.chunk", "created": 1,
                                  "model": "fake-chat",
                                  "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}) + "\n\n"


class Model(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body, kind="application/json"):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.reply(json.dumps({"object": "list", "data": [{"id": "fake-chat", "object": "model"}]}))

    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        if self.path.endswith("/embeddings"):
            inputs = request.get("input", [])
            count = len(inputs) if isinstance(inputs, list) else 1
            self.reply(json.dumps({"object": "list", "model": "fake-embed",
                                   "data": [{"object": "embedding", "index": i, "embedding": [0.1] * 8}
                                            for i in range(count)]}))
            return
        messages = request.get("messages", [])
        # The program adds context messages after the user's own; the user's words are the last
        # "BIG read <n>", and each turn's call has its own id.
        asks = [str(m.get("content")) for m in messages
                if m.get("role") == "user" and re.fullmatch(r"BIG read \d+", str(m.get("content")))]
        call_id = "call_big_" + asks[-1].split()[-1] if asks else ""
        answered = any(m.get("role") == "tool" and m.get("tool_call_id") == call_id for m in messages)
        wants_big = bool(asks)
        if answered or not wants_big:
            pieces = [chunk({"role": "assistant", "content": ""}), chunk({"content": "Done: a short plain answer."}),
                      chunk({}, "stop")]
        else:
            call = {"index": 0, "id": call_id, "type": "function",
                    "function": {"name": "files", "arguments": json.dumps({"action": "cat", "path_ref": "@session/big.txt"})}}
            pieces = [chunk({"role": "assistant", "content": ""}), chunk({"tool_calls": [call]}), chunk({}, "tool_calls")]
        if not request.get("stream"):
            text = "Done: a short plain answer."
            self.reply(json.dumps({"id": "chatcmpl-m", "object": "chat.completion", "created": 1, "model": "fake-chat",
                                   "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                                                "finish_reason": "stop"}]}))
            return
        self.reply("".join(pieces) + "data: [DONE]\n\n", "text/event-stream")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


model = Server(("127.0.0.1", 0), Model)
threading.Thread(target=model.serve_forever, daemon=True).start()

env = {k: v for k, v in os.environ.items() if not k.startswith("LLM_")}
env.update(HOME=home, HALVET_SHELL_PORT="0", XDG_RUNTIME_DIR=home)
for row in ("STAGE", "CN", "US", "EU"):
    for field in ("ACCOUNT_SERVICE_DOMAIN", "HALVET_DOMAIN", "HALVET_SERVICE_DOMAIN", "OPEN_DOMAIN",
                  "OPEN_SERVICE_DOMAIN", "CONNECT_DOMAIN", "LLM_BASE_URL", "AUTH_SERVER_DOMAIN",
                  "TRELLIS_DOMAIN", "REMOTE_CONFIG_URL", "UPDATE_MANIFEST_URL"):
        env[f"HALVET_ENV_{row}_{field}"] = "http://127.0.0.1:9"
proc = subprocess.Popen(wrap + [program, "--no-browser"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
# A run that ends early (sys.exit on a failed step) does not leave the program behind.
atexit.register(lambda: proc.poll() is None and proc.kill())
line = ""
deadline = time.time() + (600 if wrap else 120)
while "#token=" not in line and time.time() < deadline:
    line = proc.stdout.readline()
match = re.search(r"http://127\.0\.0\.1:(\d+)/.*#token=([0-9a-f]{64})", line)
if not match:
    proc.kill()
    sys.exit("the program printed no address line")
port, token = int(match.group(1)), match.group(2)
threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
base = f"http://127.0.0.1:{port}"


def status():
    fields = {}
    with open(f"/proc/{proc.pid}/status") as f:
        for row in f:
            key, _, value = row.partition(":")
            fields[key] = value.strip()
    return fields


def mb(fields, key):
    return int(fields[key].split()[0]) / 1024


def report(label):
    s = status()
    print(f"{label}: RSS {mb(s, 'VmRSS'):.1f} MB (anonymous {mb(s, 'RssAnon'):.1f}, file-backed {mb(s, 'RssFile'):.1f},"
          f" shared memory {mb(s, 'RssShmem'):.1f}), threads {s['Threads']}")
    return mb(s, "VmRSS")


def ipc(name, body):
    # chat:done goes out before the turn leaves the session's running slot, so a turn started on
    # the same session at once may meet E_SESSION_BUSY for a moment: asked again for up to 10 s.
    deadline = time.time() + 10
    while True:
        request = urllib.request.Request(f"{base}/ipc/{name}", data=json.dumps(body).encode(), method="POST",
                                         headers={"X-Halvet-Token": token, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as error:
            text = error.read()[:500].decode(errors="replace")
            if "E_SESSION_BUSY" in text and time.time() < deadline:
                time.sleep(0.05)
                continue
            sys.exit(f"{name} answered {error.code}: {text}")


events = urllib.request.urlopen(urllib.request.Request(f"{base}/events", headers={"X-Halvet-Token": token}), timeout=600)
done = {}
done_signal = threading.Condition()


def read_events():
    name = ""
    for raw in events:
        text = raw.decode(errors="replace").rstrip("\r\n")
        if text.startswith("event:"):
            name = text[6:].strip()
        elif text.startswith("data:") and name in ("chat:done", "chat:error"):
            data = json.loads(text[5:].strip() or "{}")
            with done_signal:
                done[data.get("request_id", "")] = name if name == "chat:done" else f"{name} {text[5:].strip()[:300]}"
                done_signal.notify_all()


threading.Thread(target=read_events, daemon=True).start()

time.sleep(5)
report("idle, 5 s after the address line")
libraries = sorted({os.path.basename(row.split()[-1]) for row in open(f"/proc/{proc.pid}/maps")
                    if ".so" in row.split()[-1]})
print(f"libraries mapped ({len(libraries)}): {' '.join(libraries)}")


def resident_by_mapping():
    """Resident kB by mapped file (anonymous memory as "[anonymous]"), the program's own file split
    by its mappings' permissions: r-x is code, r-- read-only data and the packed pages."""
    sizes, key = {}, None
    for row in open(f"/proc/{proc.pid}/smaps"):
        fields = row.split()
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", row):
            path = fields[5] if len(fields) > 5 else "[anonymous]"
            name = os.path.basename(path) if path.startswith("/") else path
            key = f"{name} {fields[1]}" if path == program else name
        elif fields[0] == "Rss:":
            sizes[key] = sizes.get(key, 0) + int(fields[1])
    return sorted(sizes.items(), key=lambda item: -item[1])


rows = resident_by_mapping()
print("idle resident by mapping (MB): " + ", ".join(f"{name} {kb / 1024:.1f}" for name, kb in rows if kb >= 256)
      + f"; the other {len([1 for _, kb in rows if kb < 256])} below 0.25 MB together"
      f" {sum(kb for _, kb in rows if kb < 256) / 1024:.1f}")

files = [os.path.relpath(os.path.join(d, f), web_dir) for d, _, names in os.walk(web_dir) for f in names]
for name in files:
    try:
        urllib.request.urlopen(f"{base}/{name}", timeout=30).read()
    except Exception:
        pass
report(f"after fetching the {len(files)} page files once")

ipc("save_custom_llm_endpoint", {"endpoint": {"base_url": f"http://127.0.0.1:{model.server_address[1]}/v1",
                                              "chat_model": "fake-chat", "multimodal_model": "fake-chat",
                                              "embedding_model": "fake-embed"}, "customLlmApikey": "sk-memory"})


def turn(session, request_id, text):
    ipc("start_chat", {"request": {"request_id": request_id, "session_id": session,
                                   "messages": [{"role": "user", "content": text}]}})
    with done_signal:
        if not done_signal.wait_for(lambda: request_id in done, timeout=300):
            sys.exit(f"turn {request_id} did not finish")
    if done[request_id] != "chat:done":
        print(f"  turn {request_id} ended with {done[request_id]}")


with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
    f.write("5")
turn("memory-plain", "plain-1", "Say hello")
print(f"plain text turn: peak {mb(status(), 'VmHWM'):.1f} MB")


def stop():
    if maps_to:
        shutil.copyfile(f"/proc/{proc.pid}/maps", maps_to)
    proc.terminate()
    try:
        proc.wait(timeout=60 if wrap else 20)
    except subprocess.TimeoutExpired:
        proc.kill()
    shutil.rmtree(home, ignore_errors=True)


def write_big_file(session, size):
    """The session's big.txt, `size` bytes of text lines; the session exists after one turn."""
    turn(session, f"{session}-0", "Say hello")
    folder = os.path.join(home, "Documents", "Halvet", "sessions", session)
    with open(os.path.join(folder, "big.txt"), "w") as f:
        line_text = "0123456789 abcdefghij klmnopqrst uvwxyz ABCDEFGHIJ KLMNOPQRST UVWXYZ\n"
        f.write(line_text * (size // len(line_text)))


if ordering_run:
    # The tool turns' code comes next in the order, so the big turns below page in a few
    # dense stretches of it; a smaller file keeps the traced run short.
    write_big_file("memory-order", int(os.environ.get("ORDER_TOOL_BYTES", str(1024 * 1024))))
    turn("memory-order", "order-1", "BIG read 1")
    stop()
    sys.exit(0)
time.sleep(1)
before = report("before three 5 MiB turns")

session = "memory-big"
write_big_file(session, BIG)
with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
    f.write("5")
for i in range(3):
    turn(session, f"big-{i + 1}", f"BIG read {i + 1}")
peak = mb(status(), "VmHWM")
time.sleep(2)
after = report("after three 5 MiB turns")
print(f"5 MiB turns: peak {peak:.1f} MB; {after - before:+.1f} MB against before them")
stop()
PY
