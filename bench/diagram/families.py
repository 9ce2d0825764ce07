"""Families of ground probabilistic programs, each written once and rendered twice.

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
class Categorical:
    """A categorical source: exactly one of `atoms` holds, atom i with probability ps[i]."""
    atoms: tuple[str, ...]
    channel: str
    ps: tuple[float, ...]


@dataclass(frozen=True)
class Number:
    """A Number source read through comparisons. Its sorted `thresholds` cut the line into
    len(thresholds) + 1 intervals; the value lies in interval i with probability ps[i]
    (Fenlo's leaves `u_ATOM_i`, a ProbLog annotated disjunction over the same atoms)."""
    atom: str
    channel: str
    thresholds: tuple[float, ...]
    ps: tuple[float, ...]

    def leaves(self) -> list[str]:
        return [f"u_{self.atom}_{i}" for i in range(len(self.ps))]


@dataclass(frozen=True)
class Rule:
    head: str
    # Literals: an atom, `not atom`, a comparison `atom < t` or `atom > t` on a Number
    # source, or `not` before a comparison.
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
    # Families with several targets list them all here as (atom, topic); empty: the one
    # `target`. Closed forms per target atom where the family has them.
    targets: list[tuple[str, str]] = field(default_factory=list)
    closed_forms: dict[str, float] = field(default_factory=dict)
    categoricals: list[Categorical] = field(default_factory=list)
    numbers: list[Number] = field(default_factory=list)

    def all_targets(self) -> list[tuple[str, str]]:
        return self.targets or [(self.target, self.topic)]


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


def _distribution(rng: random.Random, k: int) -> tuple[float, ...]:
    """k probabilities with DECIMALS decimals, each at least 0.05, summing to exactly 1 in decimal."""
    unit = 10 ** DECIMALS
    raw = [rng.uniform(1.0, 4.0) for _ in range(k)]
    total = sum(raw)
    ints = [int(unit * r / total) for r in raw[:-1]]
    ints.append(unit - sum(ints))
    return tuple(i / unit for i in ints)


def zones_family(n: int) -> Program:
    """n sensors in zones of 8: `zone_z <- P(q_i) if s_i.`, `alarm if zone_z.`; every zone is a target."""
    sensor = _Draws("peers/zones/sensor", 0.05, 0.60)
    weight = _Draws("peers/zones/weight", 0.30, 0.95)
    sources = [_source(i, sensor.next()) for i in range(n)]
    zones = (n + 7) // 8
    rules = [Rule(f"zone_{i // 8}", (s.atom,), weight.next()) for i, s in enumerate(sources)]
    rules += [Rule("alarm", (f"zone_{z}",)) for z in range(zones)]
    targets = [(f"zone_{z}", f"/zone/{z}") for z in range(zones)] + [("alarm", "/alarm")]
    closed: dict[str, float] = {}
    with localcontext() as ctx:
        ctx.prec = 40
        none_at_all = Decimal(1)
        for z in range(zones):
            none = _product((1 - Decimal(s.p) * Decimal(r.p)
                             for s, r in zip(sources[8 * z:8 * z + 8], rules[8 * z:8 * z + 8])), Decimal)
            closed[f"zone_{z}"] = float(1 - none)
            none_at_all *= none
        closed["alarm"] = float(1 - none_at_all)
    return Program("zones", n, sources, rules, "alarm", "/alarm", 0, _alt(sources[0].p),
                   targets=targets, closed_forms=closed)


def rooms_family(n: int) -> Program:
    """n sources: n/2 rooms of a motion and a door sensor, `occupied_r if motion_r and not door_r.`,
    `alarm if occupied_r.`; every room and the alarm are targets (cones.py's building)."""
    if n < 2:
        raise ValueError("rooms needs n >= 2")
    rooms = n // 2
    motion = _Draws("peers/rooms/motion", 0.05, 0.95)
    door = _Draws("peers/rooms/door", 0.05, 0.95)
    sources: list[Source] = []
    rules: list[Rule] = []
    for r in range(rooms):
        sources += [_source(r, motion.next(), "motion"), _source(r, door.next(), "door")]
        rules.append(Rule(f"occupied_{r}", (f"motion_{r}", f"not door_{r}")))
    rules += [Rule("alarm", (f"occupied_{r}",)) for r in range(rooms)]
    targets = [(f"occupied_{r}", f"/room/{r}") for r in range(rooms)] + [("alarm", "/alarm")]
    closed: dict[str, float] = {}
    with localcontext() as ctx:
        ctx.prec = 40
        none = Decimal(1)
        for r in range(rooms):
            occ = Decimal(sources[2 * r].p) * (1 - Decimal(sources[2 * r + 1].p))
            closed[f"occupied_{r}"] = float(occ)
            none *= 1 - occ
        closed["alarm"] = float(1 - none)
    return Program("rooms", n, sources, rules, "alarm", "/alarm", 0, _alt(sources[0].p),
                   targets=targets, closed_forms=closed)


LAYERS = 4


def layered_parents(i: int, n: int) -> list[int]:
    """Two or three parents in the layer below: i, i+1 and, for even i, i+3 (modulo n)."""
    out: list[int] = []
    for j in (i, i + 1) + ((i + 3,) if i % 2 == 0 else ()):
        if j % n not in out:
            out.append(j % n)
    return out


def layered_family(n: int) -> Program:
    """Sources `l0_i` and LAYERS layers of n noisy-or nodes `lK_i <- P(q) if l(K-1)_j.`, one weighted
    rule per parent; the n nodes of the last layer are targets."""
    source = _Draws("peers/layered/source", 0.05, 0.60)
    weight = _Draws("peers/layered/weight", 0.20, 0.90)
    sources = [_source(i, source.next(), "l0") for i in range(n)]
    rules = [Rule(f"l{k}_{i}", (f"l{k - 1}_{j}",), weight.next())
             for k in range(1, LAYERS + 1) for i in range(n) for j in layered_parents(i, n)]
    targets = [(f"l{LAYERS}_{i}", f"/l{LAYERS}/{i}") for i in range(n)]
    return Program("layered", n, sources, rules, targets[0][0], targets[0][1], 0, _alt(sources[0].p),
                   targets=targets)


FUSION_THRESHOLDS = (5.0, 20.0)


def fusion_family(n: int) -> Program:
    """n units of sensor fusion, each with a detector (Probability) and a distance (Number, thresholds
    5 and 20, its three intervals drawn); one sky (Categorical clear/fog/rain) per 8 units:

        seen_i <- P(a) if obj_i and not fog_w.
        seen_i <- P(b) if obj_i and dist_i < 5.
        brake_i <- P(c) if seen_i and dist_i < 20.
        brake_i <- P(d) if seen_{i+1} and rain_w and not dist_i > 20.

    2n targets: every seen_i and brake_i."""
    rng = random.Random("peers/fusion/distributions")
    detector = _Draws("peers/fusion/detector", 0.05, 0.95)
    weight = _Draws("peers/fusion/weight", 0.20, 0.95)
    sources = [_source(i, detector.next(), "obj") for i in range(n)]
    skies = (n + 7) // 8
    categoricals = [Categorical((f"clear_{w}", f"fog_{w}", f"rain_{w}"), f"/sky/{w}", _distribution(rng, 3))
                    for w in range(skies)]
    numbers = [Number(f"dist_{i}", f"/dist/{i}", FUSION_THRESHOLDS, _distribution(rng, 3)) for i in range(n)]
    rules: list[Rule] = []
    for i in range(n):
        w = i // 8
        rules += [Rule(f"seen_{i}", (f"obj_{i}", f"not fog_{w}"), weight.next()),
                  Rule(f"seen_{i}", (f"obj_{i}", f"dist_{i} < 5"), weight.next()),
                  Rule(f"brake_{i}", (f"seen_{i}", f"dist_{i} < 20"), weight.next())]
        if n > 1:
            rules.append(Rule(f"brake_{i}", (f"seen_{(i + 1) % n}", f"rain_{w}", f"not dist_{i} > 20"),
                              weight.next()))
    targets = [(f"seen_{i}", f"/seen/{i}") for i in range(n)] + [(f"brake_{i}", f"/brake/{i}") for i in range(n)]
    return Program("fusion", n, sources, rules, targets[0][0], targets[0][1], 0, _alt(sources[0].p),
                   targets=targets, categoricals=categoricals, numbers=numbers)


def diagnosis_family(n: int) -> Program:
    """n faults (Probability sources) and n symptoms, each a noisy-or of 3 faults drawn at random
    (seeded by n): `symptom_i <- P(q) if fault_j.` for its three faults j; every symptom is a
    target. The faults' and weights' i-th probabilities are the same for every n."""
    fault = _Draws("peers/diagnosis/fault", 0.01, 0.30)
    weight = _Draws("peers/diagnosis/weight", 0.30, 0.95)
    rng = random.Random(f"peers/diagnosis/{n}")
    sources = [_source(i, fault.next(), "fault") for i in range(n)]
    rules: list[Rule] = []
    causes: list[list[tuple[float, float]]] = []  # by symptom: (fault p, weight) of each rule
    for i in range(n):
        causes.append([])
        for j in sorted(rng.sample(range(n), min(3, n))):
            rules.append(Rule(f"symptom_{i}", (sources[j].atom,), weight.next()))
            causes[i].append((sources[j].p, rules[-1].p))
    targets = [(f"symptom_{i}", f"/symptom/{i}") for i in range(n)]
    closed: dict[str, float] = {}
    with localcontext() as ctx:
        ctx.prec = 40
        for i in range(n):
            none = _product((1 - Decimal(p) * Decimal(q) for p, q in causes[i]), Decimal)
            closed[f"symptom_{i}"] = float(1 - none)
    return Program("diagnosis", n, sources, rules, targets[0][0], targets[0][1], 0, _alt(sources[0].p),
                   targets=targets, closed_forms=closed)


FAMILIES = {
    "any": any_family,
    "alarm": alarm_family,
    "ladder": ladder_family,
    "smokers": smokers_family,
    "zones": zones_family,
    "rooms": rooms_family,
    "layered": layered_family,
    "fusion": fusion_family,
    "diagnosis": diagnosis_family,
}

MIN_N = {"any": 1, "alarm": 2, "ladder": 1, "smokers": 1, "zones": 1, "rooms": 2, "layered": 1, "fusion": 1, "diagnosis": 1}


def build(family: str, n: int) -> Program:
    return FAMILIES[family](n)


def fenlo_text(prog: Program) -> str:
    lines = [f'{s.atom} <- source("{s.channel}", Probability).' for s in prog.sources]
    lines += [f'{{{", ".join(c.atoms)}}} <- source("{c.channel}", Categorical).' for c in prog.categoricals]
    lines += [f'{x.atom} <- source("{x.channel}", Number).' for x in prog.numbers]
    for r in prog.rules:
        head = r.head if r.p is None else f"{r.head} <- P({fmt(r.p)})"
        lines.append(f"{head} if {' and '.join(r.body)}." if r.body else f"{head}.")
    lines += [f'{atom} -> target("{topic}").' for atom, topic in prog.all_targets()]
    return "\n".join(lines) + "\n"


def _comparison(literal: str) -> tuple[str, str, str] | None:
    parts = literal.split()
    if len(parts) == 3 and parts[1] in ("<", ">"):
        return parts[0], parts[1], parts[2]
    return None


def problog_text(prog: Program) -> str:
    """ProbLog text; a categorical source and a Number's intervals are annotated disjunctions, a
    comparison an atom defined over the intervals where it holds (`x < t_k` on intervals 0..k)."""
    lines = [f"{fmt(s.p)}::{s.atom}." for s in prog.sources]
    for c in prog.categoricals:
        lines.append("; ".join(f"{fmt(p)}::{a}" for a, p in zip(c.atoms, c.ps)) + ".")
    numbers = {x.atom: x for x in prog.numbers}
    for x in prog.numbers:
        lines.append("; ".join(f"{fmt(p)}::{a}" for a, p in zip(x.leaves(), x.ps)) + ".")
    defined: set[str] = set()

    def literal(text: str) -> str:
        negated = text.startswith("not ")
        atom = text[4:] if negated else text
        cmp = _comparison(atom)
        if cmp is not None:
            x = numbers[cmp[0]]
            k = [fmt(t) for t in x.thresholds].index(fmt(float(cmp[2])))
            name = f"{'lt' if cmp[1] == '<' else 'gt'}_{x.atom}_{k}"
            if name not in defined:
                defined.add(name)
                holds = range(k + 1) if cmp[1] == "<" else range(k + 1, len(x.ps))
                lines.extend(f"{name} :- {x.leaves()[i]}." for i in holds)
            atom = name
        return f"\\+{atom}" if negated else atom

    for r in prog.rules:
        head = r.head if r.p is None else f"{fmt(r.p)}::{r.head}"
        body = [literal(b) for b in r.body]
        lines.append(f"{head} :- {', '.join(body)}." if body else f"{head}.")
    lines += [f"query({atom})." for atom, _ in prog.all_targets()]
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
