"""Four families of ground probabilistic programs, each written once and rendered twice.

A `Program` is a list of independent probabilistic sources and a list of ground rules,
some of them weighted. `fenlo_text` renders it in Fenlo's rule language (a source becomes
a `Probability` source on its own channel, a weighted rule `h <- P(q) if body.`), and
`problog_text` renders it in ProbLog (a source becomes the probabilistic fact `p::s.`, a
weighted rule the probabilistic rule `q::h :- body.`). Both mean the same thing: every
source and every weighted ground rule is one independent choice, and the target holds in
the least model of the chosen rules. `brute_force` computes that probability by
enumerating the choices, as a third opinion for small programs.

Every family is deterministic in n, and its probabilities do not depend on n: the i-th
probability of a family is the same for every n, so growing n only adds to a program.
Probabilities have twelve decimals and are written in full, so both languages read exactly
the same doubles.
"""
from __future__ import annotations

import itertools
import math
import random
from decimal import Decimal, localcontext
from dataclasses import dataclass, field

DECIMALS = 12


@dataclass(frozen=True)
class Source:
    atom: str
    channel: str
    p: float


@dataclass(frozen=True)
class Rule:
    head: str
    body: tuple[str, ...]
    p: float | None = None  # None: a plain rule; otherwise a weighted rule


@dataclass
class Program:
    family: str
    n: int
    sources: list[Source]
    rules: list[Rule]
    target: str
    topic: str
    hot: int  # index into `sources` of the source changed by the latency measurements
    hot_alt: float  # the second value the hot source alternates with
    closed_form: float | None = None  # target probability, where the family has one
    closed_form_alt: float | None = None  # the same with the hot source at `hot_alt`
    notes: list[str] = field(default_factory=list)


def fmt(p: float) -> str:
    return f"{p:.{DECIMALS}f}"


class _Draws:
    """Distinct probabilities with DECIMALS decimals in [lo, hi], the same sequence every run."""

    def __init__(self, seed: str, lo: float, hi: float):
        self._rng = random.Random(seed)
        self._lo, self._hi = lo, hi
        self._seen: set[float] = set()

    def next(self) -> float:
        while True:
            p = round(self._rng.uniform(self._lo, self._hi), DECIMALS)
            if p not in self._seen:
                self._seen.add(p)
                return p


def _alt(p: float) -> float:
    """A value far enough from p that the change passes any update threshold."""
    return round(p + 0.25 if p < 0.5 else p - 0.25, DECIMALS)


def _exact(expression) -> float:
    """expression(Decimal) evaluated with 40 significant digits, rounded to a double once.

    Closed forms are computed this way, not in floating point, so that their own rounding
    (which grows with n) never counts against the 1e-12 agreement.
    """
    with localcontext() as ctx:
        ctx.prec = 40
        return float(expression(Decimal))


def _product(values, D):
    out = D(1)
    for v in values:
        out *= D(v)
    return out


def _source(i: int, p: float, name: str = "s") -> Source:
    return Source(f"{name}_{i}", f"/{name}/{i}", p)


def any_family(n: int) -> Program:
    """n independent sources; `any` holds when one of them does. P = 1 - prod(1 - p_i)."""
    draws = _Draws("problog-bench/any", 0.01, 0.30)
    sources = [_source(i, draws.next()) for i in range(n)]
    rules = [Rule("any", (s.atom,)) for s in sources]
    hot = n // 2
    alt = _alt(sources[hot].p)

    def closed(ps):
        return _exact(lambda D: 1 - _product((1 - D(p) for p in ps), D))

    ps = [s.p for s in sources]
    ps_alt = ps[:hot] + [alt] + ps[hot + 1:]
    return Program("any", n, sources, rules, "any", "/any", hot, alt, closed(ps), closed(ps_alt))


def alarm_family(n: int) -> Program:
    """n sensors; a fault of neighbours i and i+1 with probability q_i when both fire."""
    if n < 2:
        raise ValueError("alarm needs n >= 2")
    sensor = _Draws("problog-bench/alarm/sensor", 0.30, 0.95)
    fault = _Draws("problog-bench/alarm/fault", 0.05, 0.50)
    sources = [_source(i, sensor.next()) for i in range(n)]
    rules: list[Rule] = []
    for i in range(n - 1):
        rules.append(Rule(f"fault_{i}", (f"s_{i}", f"s_{i + 1}"), fault.next()))
    for i in range(n - 1):
        rules.append(Rule("alarm", (f"fault_{i}",)))
    hot = n // 2
    return Program("alarm", n, sources, rules, "alarm", "/alarm", hot, _alt(sources[hot].p))


def ladder_family(n: int) -> Program:
    """One source s_0 and a chain s_{i+1} <- P(q_i) if s_i. P(s_n) = p_0 * prod(q_i)."""
    p0 = _Draws("problog-bench/ladder/source", 0.30, 0.95).next()
    # Steps close to 1 keep p_0 * prod q_i far from underflow even at n = 65536.
    step = _Draws("problog-bench/ladder/step", 0.9995, 0.99999)
    sources = [_source(0, p0)]
    qs = [step.next() for _ in range(n)]
    rules = [Rule(f"s_{i + 1}", (f"s_{i}",), q) for i, q in enumerate(qs)]
    alt = _alt(p0)
    closed = _exact(lambda D: D(p0) * _product(qs, D))
    closed_alt = _exact(lambda D: D(alt) * _product(qs, D))
    return Program("ladder", n, sources, rules, f"s_{n}", f"/s/{n}", 0, alt, closed, closed_alt)


def friendships(n: int) -> list[tuple[int, int]]:
    """i is a friend of i+1 and of i+2 (modulo n), without self-loops or repeats."""
    pairs: list[tuple[int, int]] = []
    for i in range(n):
        for d in (1, 2):
            j = (i + d) % n
            if j != i and (i, j) not in pairs:
                pairs.append((i, j))
    return pairs


def smokers_family(n: int) -> Program:
    """Stress makes a person smoke; a smoking friend does with probability q (positive cycles)."""
    stress = _Draws("problog-bench/smokers/stress", 0.05, 0.50)
    influence = _Draws("problog-bench/smokers/influence", 0.10, 0.60)
    sources = [_source(i, stress.next(), "stress") for i in range(n)]
    rules = [Rule(f"smokes_{i}", (f"stress_{i}",)) for i in range(n)]
    for i, j in friendships(n):
        rules.append(Rule(f"smokes_{i}", (f"smokes_{j}",), influence.next()))
    hot = n // 2
    return Program("smokers", n, sources, rules, "smokes_0", "/smokes/0", hot, _alt(sources[hot].p))


FAMILIES = {
    "any": any_family,
    "alarm": alarm_family,
    "ladder": ladder_family,
    "smokers": smokers_family,
}

MIN_N = {"any": 1, "alarm": 2, "ladder": 1, "smokers": 1}


def build(family: str, n: int) -> Program:
    return FAMILIES[family](n)


def fenlo_text(prog: Program) -> str:
    lines = [f'{s.atom} <- source("{s.channel}", Probability).' for s in prog.sources]
    for r in prog.rules:
        head = r.head if r.p is None else f"{r.head} <- P({fmt(r.p)})"
        lines.append(f"{head} if {' and '.join(r.body)}." if r.body else f"{head}.")
    lines.append(f'{prog.target} -> target("{prog.topic}").')
    return "\n".join(lines) + "\n"


def problog_text(prog: Program) -> str:
    lines = [f"{fmt(s.p)}::{s.atom}." for s in prog.sources]
    for r in prog.rules:
        head = r.head if r.p is None else f"{fmt(r.p)}::{r.head}"
        lines.append(f"{head} :- {', '.join(r.body)}." if r.body else f"{head}.")
    lines.append(f"query({prog.target}).")
    return "\n".join(lines) + "\n"


def brute_force(prog: Program, hot_value: float | None = None, max_choices: int = 20) -> float:
    """P(target) by enumerating every choice; exponential, for small programs only."""
    choices: list[float] = [s.p for s in prog.sources]
    if hot_value is not None:
        choices[prog.hot] = hot_value
    weighted = [r for r in prog.rules if r.p is not None]
    choices += [r.p for r in weighted]
    if len(choices) > max_choices:
        raise ValueError(f"{len(choices)} choices is too many to enumerate")
    total = []
    for bits in itertools.product((False, True), repeat=len(choices)):
        weight = math.prod(p if b else 1.0 - p for p, b in zip(choices, bits))
        true = {s.atom for s, b in zip(prog.sources, bits) if b}
        active = [r for r in prog.rules if r.p is None]
        active += [r for r, b in zip(weighted, bits[len(prog.sources):]) if b]
        changed = True
        while changed:  # least model of the chosen positive rules
            changed = False
            for r in active:
                if r.head not in true and all(a in true for a in r.body):
                    true.add(r.head)
                    changed = True
        if prog.target in true:
            total.append(weight)
    return math.fsum(total)
