"""Fenlo against ProbLog, side by side, on the four families of families.py.

For every family, n grows (geometrically, from --start by --factor) until a side passes
--limit-s seconds of compile time, is killed by the memory cap, times out or fails; each
side then stops on its own while the other goes on. Every configuration runs in a fresh
subprocess (this file in worker mode) under a time limit, an RSS watchdog and an
address-space limit, and reports one JSON object. The parent compares the values of the
two sides (and the closed form, and brute force for small programs) to 1e-12 relative,
prints one markdown table per family and appends the raw records as JSON lines to
bench/out/.

    .venv/bin/python bench/diagram/run.py --max-n 16            # small n while developing
    .venv/bin/python bench/diagram/run.py                        # full run, --method models
    .venv/bin/python bench/diagram/run.py --method diagram       # the decision-diagram path

ProbLog and PySDD are installed into the repository's .venv on first use
(.venv/bin/pip install problog pysdd) unless --no-install is given.
"""
from __future__ import annotations

import argparse
import importlib.util
import json
import math
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
OUT_DIR = REPO / "bench" / "out"
sys.path.insert(0, str(HERE))

import families as fam  # noqa: E402

REL_TOL = 1e-12
MIB = 1024 * 1024


# ---------------------------------------------------------------------------------------
# Helpers shared by both modes
# ---------------------------------------------------------------------------------------

def proc_status(pid: int | str = "self") -> dict[str, int]:
    """The kB fields of /proc/PID/status that matter here."""
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmHWM", "VmRSS", "VmSize", "VmPeak", "Threads"):
                    out[key] = int(rest.split()[0])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return out


def rel_diff(a: float, b: float) -> float:
    if a == b:
        return 0.0
    return abs(a - b) / max(abs(a), abs(b))


def median_us(samples: list[float]) -> float | None:
    return statistics.median(samples) * 1e6 if samples else None


class Timed:
    """Repeat an action until `reps` samples or `budget` seconds, whichever comes first."""

    def __init__(self, reps: int, budget: float, min_reps: int = 4):
        self.reps, self.budget, self.min_reps = reps, budget, min_reps

    def run(self, once) -> list[float]:
        samples: list[float] = []
        start = time.perf_counter()
        for k in range(self.reps):
            samples.append(once(k))
            if len(samples) >= self.min_reps and len(samples) % 2 == 0 \
                    and time.perf_counter() - start > self.budget:
                break
        return samples


def emit(record: dict) -> None:
    """Worker output: one JSON object per line, each a superset of the previous one."""
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


# ---------------------------------------------------------------------------------------
# Worker: Fenlo
# ---------------------------------------------------------------------------------------

def dot_counts(rc) -> dict:
    """Nodes, products, product factors and edges of a reactive circuit, read from its DOT text."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "rc.dot")
        rc.to_dot(path)
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    nodes = products = factors = edges = 0
    for line in lines:
        line = line.strip()
        if " -> " in line and "[label=\"M" in line:
            edges += 1
        elif '[shape="box"' in line:
            nodes += 1
            label = line.split('label="', 1)[1].rsplit('"];', 1)[0]
            if "\\n" in label:  # target tokens, a DOT line break, then the products
                label = label.split("\\n", 1)[1]
            if label:
                terms = label.split(" + ")
                products += len(terms)
                factors += sum(len(t.split("·")) for t in terms if t)
    return {"nodes": nodes, "products": products, "factors": factors, "edges": edges}


# A compile is repeated (up to COMPILE_REPEATS times, while the runs so far take less than
# COMPILE_REPEAT_BELOW_S) and the median run kept, on both sides: single runs of a few
# milliseconds vary by 2x on this machine.
COMPILE_REPEATS = 5
COMPILE_REPEAT_BELOW_S = 0.05


def fenlo_worker(prog: fam.Program, method: str, timer: Timed, record: dict) -> None:
    import fenlo  # noqa: F401  (imported before the baseline is taken)
    import numpy  # noqa: F401

    kwargs = {"method": "diagram"} if method == "diagram" else {}
    try:  # one-time initialisation (pattern compilation, solver start-up) is not timed
        fenlo.Fenlo.compile(fam.fenlo_text(fam.build(record["family"], 2)), **kwargs)
    except TypeError:
        pass  # a module without the method: reported below
    base = proc_status()
    record["baseline_rss_mib"] = base.get("VmHWM", 0) / 1024
    text = fam.fenlo_text(prog)
    times = []
    while True:  # compiles shorter than a few milliseconds are repeated: the median is kept
        t0 = time.perf_counter()
        try:
            model = fenlo.Fenlo.compile(text, **kwargs)
        except TypeError as err:
            if method == "diagram" and "method" in str(err):
                record.update(status="unsupported", error=f"TypeError: {err}")
                emit(record)
                return
            raise
        times.append(time.perf_counter() - t0)
        if len(times) == COMPILE_REPEATS or sum(times) > COMPILE_REPEAT_BELOW_S:
            break
        if len(times) == 1:
            record["compile_peak_mib"] = (proc_status().get("VmHWM", 0) - base.get("VmHWM", 0)) / 1024
        del model
    record["compile_s"] = statistics.median(times)
    record["compile_runs"] = len(times)
    record.setdefault("compile_peak_mib", (proc_status().get("VmHWM", 0) - base.get("VmHWM", 0)) / 1024)
    record["status"] = "compiled"
    emit(record)

    rc = model.get_reactive_circuit()
    names = model.get_names()
    index = {name: i for i, name in enumerate(names)}  # sources have unique names
    record["leaves"] = len(names)
    for s in prog.sources:
        rc.update_leaf(index[s.atom], [s.p], 0.0)
        rc.update_leaf(index["-" + s.atom], [1.0 - s.p], 0.0)
    t0 = time.perf_counter()
    values = rc.full_update()
    record["eval_s"] = time.perf_counter() - t0
    record["value"] = float(values[prog.topic][0])
    record["peak_mib"] = (proc_status().get("VmHWM", 0) - base.get("VmHWM", 0)) / 1024
    record["size"] = dot_counts(rc)
    record["status"] = "evaluated"
    emit(record)

    hot = prog.sources[prog.hot]
    pos, neg = index[hot.atom], index["-" + hot.atom]
    ps = (prog.hot_alt, hot.p)  # even reps end with the hot source back at its own value
    clock = [1.0]  # simulated seconds: ten changes a second drive the frequency estimate
    seen: dict[float, float] = {}

    def tick() -> float:
        clock[0] += 0.1
        return clock[0]

    def leaf_once(k: int) -> float:
        p = ps[k % 2]
        t = tick()
        t0 = time.perf_counter()
        rc.update_leaf(pos, [p], t)
        rc.update_leaf(neg, [1.0 - p], t)
        r = rc.update()
        dt = time.perf_counter() - t0
        if prog.topic not in r:
            raise RuntimeError(f"update after a change of {hot.atom} did not report {prog.topic}")
        seen[p] = float(r[prog.topic][0])
        return dt

    writer = model.make_writer(hot.channel)

    def writer_once(k: int) -> float:
        p = ps[k % 2]
        want = seen[p]
        t = tick()
        t0 = time.perf_counter()
        writer.write([p], t)
        last = None
        while True:
            r = rc.update()
            if prog.topic in r:
                last = float(r[prog.topic][0])
                if rel_diff(last, want) <= REL_TOL:
                    return time.perf_counter() - t0
            if time.perf_counter() - t0 > 5.0:
                raise RuntimeError(f"after writing {p} to {hot.channel} the target did not reach "
                                   f"{want!r} (update_leaf's value) within 5 s; last reported {last!r}")

    lat = {}
    lat["leaf_us"] = median_us(samples := timer.run(leaf_once))
    lat["leaf_reps"] = len(samples)
    record["value_alt"] = seen[prog.hot_alt]
    lat["writer_us"] = median_us(samples := timer.run(writer_once))
    lat["writer_reps"] = len(samples)

    def idle_writer_once(k: int) -> float:
        time.sleep(0.001)  # untimed: the reader thread goes back to waiting for its channel
        return writer_once(k)

    lat["writer_idle_us"] = median_us(samples := timer.run(idle_writer_once))
    lat["writer_idle_reps"] = len(samples)
    record["latency"] = lat
    record["status"] = "measured"
    emit(record)

    freqs = model.get_frequencies()
    others = [f for i, f in enumerate(freqs) if i not in (pos, neg)]
    record["hot_frequency"] = float(freqs[pos])
    record["other_frequency_max"] = float(max(others)) if others else None
    t0 = time.perf_counter()
    rc.adapt(1.0, 4)
    record["adapt_s"] = time.perf_counter() - t0
    after = rc.full_update()
    record["value_adapted"] = float(after[prog.topic][0])
    record["size_adapted"] = dot_counts(rc)
    lat["adapted_leaf_us"] = median_us(samples := timer.run(leaf_once))
    lat["adapted_leaf_reps"] = len(samples)
    record["value_alt_adapted"] = seen[prog.hot_alt]
    lat["adapted_writer_us"] = median_us(samples := timer.run(writer_once))
    lat["adapted_writer_reps"] = len(samples)
    record["end_peak_mib"] = (proc_status().get("VmHWM", 0) - base.get("VmHWM", 0)) / 1024
    record["status"] = "ok"
    emit(record)


# ---------------------------------------------------------------------------------------
# Worker: ProbLog
# ---------------------------------------------------------------------------------------

def problog_worker(prog: fam.Program, timer: Timed, record: dict, recursion_limit: int) -> None:
    import problog
    import pysdd  # noqa: F401
    from importlib.metadata import version
    from problog.engine import DefaultEngine
    from problog.formula import LogicDAG, LogicFormula
    from problog.program import PrologString
    from problog.sdd_formula import SDD

    record["versions"] = {"problog": version("problog"), "pysdd": version("pysdd")}
    if recursion_limit:  # importing problog already raised it to 10000
        sys.setrecursionlimit(recursion_limit)
    record["recursion_limit"] = sys.getrecursionlimit()
    # One-time initialisation (the engine's built-ins, the SDD library) is not timed.
    warm = fam.problog_text(fam.build(record["family"], 2))
    SDD.create_from(LogicDAG.create_from(LogicFormula.create_from(DefaultEngine().prepare(PrologString(warm)))))
    base = proc_status()
    record["baseline_rss_mib"] = base.get("VmHWM", 0) / 1024
    text = fam.problog_text(prog)
    runs = []
    while True:  # compiles shorter than a few milliseconds are repeated: the median is kept
        t0 = time.perf_counter()
        db = DefaultEngine().prepare(PrologString(text))
        t1 = time.perf_counter()
        ground = LogicFormula.create_from(db)
        t2 = time.perf_counter()
        dag = LogicDAG.create_from(ground)  # breaks the cycles of positive recursion
        t3 = time.perf_counter()
        sdd = SDD.create_from(dag)  # builds the SDD of every query eagerly (build_dd)
        t4 = time.perf_counter()
        runs.append({"compile_s": t4 - t0, "parse_s": t1 - t0, "ground_s": t2 - t1, "cycles_s": t3 - t2,
                     "sdd_s": t4 - t3})
        if len(runs) == COMPILE_REPEATS or sum(r["compile_s"] for r in runs) > COMPILE_REPEAT_BELOW_S:
            break
    middle = sorted(runs, key=lambda r: r["compile_s"])[len(runs) // 2]
    phases = {k: v for k, v in middle.items() if k != "compile_s"}
    record["compile_s"] = middle["compile_s"]
    record["compile_runs"] = len(runs)
    record["phases"] = phases
    record["compiler"] = f"{type(sdd).__module__}.{type(sdd).__name__}"
    record["compile_peak_mib"] = (proc_status().get("VmHWM", 0) - base.get("VmHWM", 0)) / 1024
    record["status"] = "compiled"
    emit(record)

    (query_name, qnode, _), = list(sdd.labeled())
    t0 = time.perf_counter()
    evaluator = sdd.get_evaluator()  # SemiringLogProbability, as `problog` uses by default
    value = evaluator.evaluate(qnode)
    record["eval_s"] = time.perf_counter() - t0
    record["value"] = float(value)
    inode = sdd.get_inode(qnode)
    manager = sdd.get_manager().get_manager()
    record["size"] = {"sdd_size": inode.size(), "sdd_nodes": inode.count(),
                      "manager_live_size": manager.live_size(), "vars": manager.var_count()}
    record["peak_mib"] = (proc_status().get("VmHWM", 0) - base.get("VmHWM", 0)) / 1024
    record["status"] = "evaluated"
    emit(record)

    hot = prog.sources[prog.hot]
    key = next(k for k, node, kind in sdd if kind == "atom" and str(node.name) == hot.atom)
    var = sdd.atom2var[key]
    ps = (prog.hot_alt, hot.p)
    semiring = evaluator.semiring
    seen: dict[str, dict[float, float]] = {"evaluator": {}, "wmc": {}, "weights": {}}

    def evaluator_once(k: int) -> float:
        # Evaluator.set_weight takes the semiring's internal values; evaluate() then runs a
        # weighted model count of the compiled query SDD with the current weights.
        p = ps[k % 2]
        t0 = time.perf_counter()
        evaluator.set_weight(var, semiring.pos_value(p), semiring.neg_value(p))
        v = evaluator.evaluate(qnode)
        dt = time.perf_counter() - t0
        seen["evaluator"][p] = float(v)
        return dt

    def weights_once(k: int) -> float:
        # The documented one-call form: evaluate(index, weights={node key: p}); it builds a new
        # evaluator (all weights, normalization) before the count.
        p = ps[k % 2]
        t0 = time.perf_counter()
        v = sdd.evaluate(index=qnode, weights={key: p})
        dt = time.perf_counter() - t0
        seen["weights"][p] = float(v)
        return dt

    wmc = inode.wmc(log_mode=False)
    for k, w in sdd.get_weights().items():
        if k in sdd.atom2var:
            wmc.set_literal_weight(sdd.atom2var[k], float(w))
            wmc.set_literal_weight(-sdd.atom2var[k], 1.0 - float(w))

    def wmc_once(k: int) -> float:
        # PySDD's WmcManager kept across changes: two literal weights, one propagation.
        p = ps[k % 2]
        t0 = time.perf_counter()
        wmc.set_literal_weight(var, p)
        wmc.set_literal_weight(-var, 1.0 - p)
        v = wmc.propagate()
        dt = time.perf_counter() - t0
        seen["wmc"][p] = float(v)
        return dt

    lat = {}
    for name, once in (("evaluator", evaluator_once), ("wmc", wmc_once), ("weights", weights_once)):
        samples = timer.run(once)
        lat[f"{name}_us"] = median_us(samples)
        lat[f"{name}_reps"] = len(samples)
    record["latency"] = lat
    record["value_alt"] = seen["evaluator"][prog.hot_alt]
    record["value_alt_wmc"] = seen["wmc"][prog.hot_alt]
    record["value_alt_weights"] = seen["weights"][prog.hot_alt]
    record["value_wmc"] = seen["wmc"][hot.p]
    record["end_peak_mib"] = (proc_status().get("VmHWM", 0) - base.get("VmHWM", 0)) / 1024
    record["status"] = "ok"
    record["query"] = str(query_name)
    emit(record)


def emit_failure(record: dict, err: BaseException) -> None:
    """Reports a worker's failure: the error, the step it failed after."""
    record["error"] = f"{type(err).__name__}: {err}"[:500]
    record["failed_after"] = record.get("status")
    record["status"] = "failed"
    emit(record)


def worker_main(args) -> int:
    prog = fam.build(args.family, args.n)
    timer = Timed(args.reps, args.budget_s)
    record = {"family": args.family, "n": args.n, "side": args.side, "method": args.method,
              "status": "started"}
    try:
        if args.side == "fenlo":
            fenlo_worker(prog, args.method, timer, record)
        else:
            problog_worker(prog, timer, record, args.problog_recursion_limit)
    except BaseException as err:  # reported to the parent, which records the failure
        emit_failure(record, err)
        return 1
    return 0


# ---------------------------------------------------------------------------------------
# Parent: subprocesses, limits, comparison, tables
# ---------------------------------------------------------------------------------------

def ensure_problog(no_install: bool) -> None:
    if importlib.util.find_spec("problog") and importlib.util.find_spec("pysdd"):
        return
    if no_install:
        sys.exit("problog/pysdd missing: run .venv/bin/pip install problog pysdd")
    pip = REPO / ".venv" / "bin" / "pip"
    print(f"installing problog and pysdd with {pip}", file=sys.stderr)
    subprocess.run([str(pip), "install", "problog", "pysdd"], check=True)
    importlib.invalidate_caches()


def last_record(out: str, started: dict) -> dict:
    """The last JSON object a worker printed on its own line, or `started` if none (it was
    killed before it reported)."""
    record = started
    for line in out.splitlines():
        if line.startswith("{"):
            try:
                record = json.loads(line)
            except json.JSONDecodeError:
                pass
    return record


def run_config(side: str, family: str, n: int, args) -> dict:
    """One configuration in a fresh process, under the time limit and both memory limits."""
    n_sources = len(fam.build(family, n).sources)
    rss_cap_kb = int(args.rss_cap_gb * 1024 * 1024)
    # Address space: the RSS cap plus room for the libraries, glibc's arenas and one
    # reader thread per Fenlo source (8 MiB of reserved stack each); 0 turns it off.
    if args.as_cap_gb is None:
        as_cap = int((args.rss_cap_gb + 2) * 1024 ** 3) + (10 * MIB * n_sources if side == "fenlo" else 0)
    else:
        as_cap = int(args.as_cap_gb * 1024 ** 3)

    def limits():
        if as_cap > 0:
            resource.setrlimit(resource.RLIMIT_AS, (as_cap, as_cap))

    cmd = [sys.executable, str(Path(__file__).resolve()), "worker", "--side", side,
           "--family", family, "--n", str(n), "--method", args.method,
           "--reps", str(args.reps), "--budget-s", str(args.budget_s),
           "--problog-recursion-limit", str(args.problog_recursion_limit)]
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=limits, cwd=str(REPO))
    killed: list[str] = []
    peak_kb = [0]

    def watch():
        while proc.poll() is None:
            rss = proc_status(proc.pid).get("VmRSS", 0)
            peak_kb[0] = max(peak_kb[0], rss)
            if rss > rss_cap_kb:
                killed.append(f"RSS cap ({args.rss_cap_gb:g} GiB)")
                proc.kill()
                return
            time.sleep(0.01)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        out, err = proc.communicate(timeout=args.timeout_s)
    except subprocess.TimeoutExpired:
        killed.append(f"timeout ({args.timeout_s:g} s)")
        proc.kill()
        out, err = proc.communicate()
    watcher.join()
    record = last_record(out, {"family": family, "n": n, "side": side, "method": args.method,
                               "status": "started"})
    record["wall_s"] = time.perf_counter() - start
    record["watch_peak_rss_mib"] = peak_kb[0] / 1024
    record["limits"] = {"timeout_s": args.timeout_s, "rss_cap_gib": args.rss_cap_gb,
                        "as_cap_bytes": as_cap}
    if killed:
        record["failed_after"] = record.get("status")
        record["status"] = "killed"
        record["error"] = killed[0]
    elif proc.returncode != 0 and record.get("status") != "failed":
        record["failed_after"] = record.get("status")
        record["status"] = "failed"
        tail = err.strip().splitlines()[-1:] or [f"exit code {proc.returncode}"]
        record["error"] = f"exit code {proc.returncode}: {tail[0][:300]}"
    if record["status"] == "failed" and "error" in record and err.strip():
        record["stderr_tail"] = err.strip()[-1000:]
    return record


def n_values(args) -> list[int]:
    if args.ns:
        return [int(x) for x in args.ns.split(",")]
    out, x = [], float(args.start)
    while round(x) <= args.max_n:
        if not out or round(x) > out[-1]:
            out.append(round(x))
        x *= args.factor
    return out


def compare(prog: fam.Program, records: dict[str, dict]) -> dict:
    """Every value of the target against one reference, at the source's value and at the alternative.

    The reference is the closed form where the family has one, else brute force for small
    programs, else ProbLog's evaluator.
    """
    f, p = records.get("fenlo") or {}, records.get("problog") or {}
    values: dict[str, tuple[float | None, float | None]] = {}
    if prog.closed_form is not None:
        values["closed_form"] = (prog.closed_form, prog.closed_form_alt)
    if len(prog.sources) + sum(r.p is not None for r in prog.rules) <= 16:
        values["brute_force"] = (fam.brute_force(prog), fam.brute_force(prog, prog.hot_alt))
    values["problog"] = (p.get("value"), p.get("value_alt"))
    values["problog_wmc"] = (p.get("value_wmc"), p.get("value_alt_wmc"))
    values["problog_weights"] = (None, p.get("value_alt_weights"))
    values["fenlo"] = (f.get("value"), f.get("value_alt"))
    values["fenlo_adapted"] = (f.get("value_adapted"), f.get("value_alt_adapted"))
    ref_name = next(k for k in ("closed_form", "brute_force", "problog") if k in values)
    ref, ref_alt = values[ref_name]
    diffs: dict[str, float] = {}
    for name, (v, v_alt) in values.items():
        if name == ref_name:
            continue
        if v is not None and ref is not None:
            diffs[name] = rel_diff(v, ref)
        if v_alt is not None and ref_alt is not None:
            diffs[name + "@alt"] = rel_diff(v_alt, ref_alt)
    worst = max(diffs.values()) if diffs else None
    return {"reference": ref_name, "diffs": diffs, "max_rel_diff": worst,
            "agree": None if worst is None else worst <= REL_TOL}


def fmt_num(x, spec: str = ".3g", empty: str = "–") -> str:
    return empty if x is None else format(x, spec)


def cell_status(r: dict | None) -> str | None:
    if r is None:
        return "–"
    if r.get("status") == "unsupported":
        return "unsupported"
    if r.get("status") in ("failed", "killed"):
        return f"{r['status']}: {r.get('error', '')}"[:60]
    return None


def table(family: str, rows: list[dict], method: str) -> str:
    head = ("| n | Fenlo compile s | ProbLog compile s (parse + ground + cycles + SDD) | Fenlo peak MiB "
            "| ProbLog peak MiB | Fenlo nodes/products/edges (after adapt) | SDD size/nodes "
            "| value | max rel diff | Fenlo leaf µs | Fenlo writer µs | after adapt: leaf / writer µs "
            "| ProbLog evaluator µs | PySDD wmc µs |")
    lines = [f"### {family} (Fenlo method={method})", "", head,
             "|" + "---|" * (head.count("|") - 1)]
    for row in rows:
        f, p, cmp = row.get("fenlo"), row.get("problog"), row.get("compare", {})
        fs, ps_ = cell_status(f), cell_status(p)
        fl = (f or {}).get("latency", {})
        pl = (p or {}).get("latency", {})
        fsz, fsz2, psz = (f or {}).get("size"), (f or {}).get("size_adapted"), (p or {}).get("size")
        ph = (p or {}).get("phases", {})
        cells = [
            str(row["n"]),
            fs or fmt_num(f.get("compile_s")),
            ps_ or (f"{fmt_num(p.get('compile_s'))} ({fmt_num(ph.get('parse_s'), '.2g')} + "
                    f"{fmt_num(ph.get('ground_s'), '.2g')} + "
                    f"{fmt_num(ph.get('cycles_s'), '.2g')} + {fmt_num(ph.get('sdd_s'), '.2g')})"),
            "" if fs else fmt_num(f.get("peak_mib"), ".1f"),
            "" if ps_ else fmt_num(p.get("peak_mib"), ".1f"),
            "" if fs or not fsz else (f"{fsz['nodes']}/{fsz['products']}/{fsz['edges']}"
                                      + (f" ({fsz2['nodes']}/{fsz2['products']}/{fsz2['edges']})"
                                         if fsz2 else "")),
            "" if ps_ or not psz else f"{psz['sdd_size']}/{psz['sdd_nodes']}",
            fmt_num((p or {}).get("value", (f or {}).get("value")), ".12g"),
            (fmt_num(cmp.get("max_rel_diff"), ".1e")
             + ("" if cmp.get("agree") in (True, None) else " **MISMATCH**")),
            "" if fs else fmt_num(fl.get("leaf_us"), ".3g"),
            "" if fs else fmt_num(fl.get("writer_us"), ".3g"),
            "" if fs else f"{fmt_num(fl.get('adapted_leaf_us'))} / {fmt_num(fl.get('adapted_writer_us'))}",
            "" if ps_ else fmt_num(pl.get("evaluator_us"), ".3g"),
            "" if ps_ else fmt_num(pl.get("wmc_us"), ".3g"),
        ]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def stop_reason(r: dict, limit_s: float, rss_cap_gb: float) -> str | None:
    if r["status"] in ("unsupported", "failed", "killed"):
        return r["status"]
    if (r.get("compile_s") or 0) > limit_s:
        return f"compile {r['compile_s']:.1f} s > {limit_s:g} s"
    if (r.get("peak_mib") or 0) > rss_cap_gb * 1024:
        return "memory"
    return None


def default_compiler() -> str:
    """The class ProbLog itself picks for a program when no compiler is named."""
    from problog import get_evaluatable
    from problog.program import PrologString
    formula = get_evaluatable().create_from(PrologString("0.5::a. 0.5::b. c :- a. c :- b. query(c)."))
    return type(formula).__name__


def parent_main(args) -> int:
    ensure_problog(args.no_install)
    sides = [s for s in args.sides.split(",") if s]
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    out_path = OUT_DIR / f"problog-{args.method}-{stamp}.jsonl"
    tables: list[str] = []
    started = time.perf_counter()
    header = {"kind": "run", "method": args.method, "sides": sides, "argv": sys.argv[1:],
              "problog_default_compiler": default_compiler(), "python": sys.version.split()[0],
              "cpus": os.cpu_count()}
    print(f"# Fenlo (method={args.method}) against ProbLog; ProbLog's default compiler here: "
          f"{header['problog_default_compiler']}; raw records: {out_path.relative_to(REPO)}",
          flush=True)
    mismatches = 0
    with open(out_path, "w") as out:
        out.write(json.dumps(header) + "\n")
        for family in args.families.split(","):
            active = {s: None for s in sides}  # side -> stop reason (None while active)
            rows = []
            for n in n_values(args):
                if n < fam.MIN_N[family]:
                    continue
                running = [s for s in sides if active[s] is None]
                if not running or (args.stop_together and len(running) < len(sides)):
                    break
                prog = fam.build(family, n)
                row = {"n": n}
                for side in running:
                    r = run_config(side, family, n, args)
                    row[side] = r
                    active[side] = stop_reason(r, args.limit_s, args.rss_cap_gb)
                    print(f"  {family:8} n={n:<6} {side:8} {r['status']:11} "
                          f"compile={fmt_num(r.get('compile_s'))} s  peak={fmt_num(r.get('peak_mib'), '.1f')} MiB"
                          + (f"  [{r.get('error')}]" if r.get("error") else "")
                          + (f"  stops: {active[side]}" if active[side] else ""),
                          file=sys.stderr, flush=True)
                row["compare"] = compare(prog, row)
                if row["compare"]["agree"] is False:
                    mismatches += 1
                    print(f"  MISMATCH {family} n={n}: {row['compare']['diffs']}", file=sys.stderr)
                rows.append(row)
                for side in running:
                    out.write(json.dumps(row[side]) + "\n")
                out.write(json.dumps({"kind": "compare", "family": family, "n": n, **row["compare"]}) + "\n")
                out.flush()
            stops = ", ".join(f"{s}: {active[s] or 'reached --max-n'}" for s in sides)
            tables.append(f"{table(family, rows, args.method)}\n\nStopped: {stops}.\n")
            print("\n" + tables[-1], flush=True)
        total = time.perf_counter() - started
        out.write(json.dumps({"kind": "done", "seconds": total, "mismatches": mismatches}) + "\n")
    summary = f"Total {total:.0f} s; {mismatches} value mismatch(es) beyond {REL_TOL:g} relative."
    out_path.with_suffix(".md").write_text("\n".join(tables) + "\n" + summary + "\n")
    print(summary)
    return 1 if mismatches else 0


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "worker":
        ap = argparse.ArgumentParser(prog="run.py worker")
        ap.add_argument("worker")
        ap.add_argument("--side", choices=("fenlo", "problog"), required=True)
        ap.add_argument("--family", choices=tuple(fam.FAMILIES), required=True)
        ap.add_argument("--n", type=int, required=True)
        ap.add_argument("--method", choices=("models", "diagram"), default="models")
        ap.add_argument("--reps", type=int, default=200)
        ap.add_argument("--budget-s", type=float, default=2.0)
        ap.add_argument("--problog-recursion-limit", type=int, default=0)
        return worker_main(ap.parse_args())

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--method", choices=("models", "diagram"), default="models",
                    help="Fenlo compile path; 'diagram' passes method='diagram' to Fenlo.compile")
    ap.add_argument("--families", default="any,alarm,ladder,smokers")
    ap.add_argument("--sides", default="fenlo,problog")
    ap.add_argument("--ns", help="comma-separated n values (overrides --start/--factor/--max-n)")
    ap.add_argument("--start", type=int, default=2)
    ap.add_argument("--factor", type=float, default=2.0)
    ap.add_argument("--max-n", type=int, default=1 << 16)
    ap.add_argument("--limit-s", type=float, default=10.0,
                    help="a side stops growing n after a compile slower than this")
    ap.add_argument("--timeout-s", type=float, default=90.0, help="wall time per configuration")
    ap.add_argument("--rss-cap-gb", type=float, default=6.0, help="RSS watchdog, GiB")
    ap.add_argument("--as-cap-gb", type=float, default=None,
                    help="RLIMIT_AS in GiB (default: RSS cap + 2 GiB + 10 MiB per Fenlo source; 0: none)")
    ap.add_argument("--reps", type=int, default=200, help="latency samples per path (at most)")
    ap.add_argument("--budget-s", type=float, default=2.0, help="time per latency path (about)")
    ap.add_argument("--problog-recursion-limit", type=int, default=0,
                    help="Python recursion limit for ProbLog (default 0: the 10000 ProbLog sets itself); "
                         "its grounder recurses along the ladder")
    ap.add_argument("--stop-together", action="store_true",
                    help="stop a family as soon as one side stops (default: the other side goes on)")
    ap.add_argument("--no-install", action="store_true")
    return parent_main(ap.parse_args())


if __name__ == "__main__":
    sys.exit(main())
