"""Diagnostics of model texts: the mistakes a new user makes, each named with its line
through warnings, Fenlo.check and strict compilation; located errors from the solver."""

import warnings

import pytest

import fenlo
from fenlo import Fenlo

SOURCES = 'a <- source("/a", Probability).\nb <- source("/b", Probability).\n'
TARGET = 'h -> target("/h").\n'

# (name, text, kind, line): the first diagnostic of that kind must be on that line.
MISTAKES = [
    ("missing period", SOURCES + "h if a\nh if b.\n" + TARGET, "undefined_atom", 3),
    ("misspelt kind", 'c <- source("/c", Probabilty).\n' + SOURCES + "h if c.\n" + TARGET, "unknown_source_kind", 1),
    ("undefined body atom", SOURCES + "h if a and c.\n" + TARGET, "undefined_atom", 3),
    ("adn", SOURCES + "h if a adn b.\n" + TARGET, "undefined_atom", 3),
    ("ampersand", SOURCES + "h if a & b.\n" + TARGET, "ignored_text", 3),
    ("or", SOURCES + "h if a or b.\n" + TARGET, "undefined_atom", 3),
    ("garbage line", SOURCES + "blah blah\nh if a.\n" + TARGET, "ignored_text", 3),
    ("garbage statement", SOURCES + "!!!.\nh if a.\n" + TARGET, "dropped_statement", 3),
    ("single quotes", "c <- source('/c', Probability).\n" + SOURCES + "h if a.\n" + TARGET, "dropped_statement", 1),
    ("percent", SOURCES + "h <- P(90%) if a.\n" + TARGET, "ignored_text", 3),
    ("target nothing defines", SOURCES + "h if a.\nz -> target(\"/z\").\n", "undefined_target", 4),
    ("duplicate channel", SOURCES + 'c <- source("/a", Boolean).\nh if c.\n' + TARGET, "duplicate_channel", 3),
    ("probability above one", SOURCES + "h <- P(1.5) if a.\n" + TARGET, "probability_out_of_range", 3),
    ("iff", SOURCES + "h iff a.\n" + TARGET, "ignored_text", 3),
    ("comment sign of other tools", SOURCES + "% a note.\nh if a.\n" + TARGET, "ignored_text", 3),
    ("misspelt source", 'c <- sorce("/c", Probability).\n' + SOURCES + "h if a.\n" + TARGET, "dropped_statement", 1),
    ("misspelt target", SOURCES + "h if a.\n" + 'h -> targt("/h").\n', "dropped_statement", 4),
    # Broken bodies that read as something else without a word.
    ("comma before the period", SOURCES + "h if a,.\n" + TARGET, "stray_connective", 3),
    ("doubled and", SOURCES + "h if a and and b.\n" + TARGET, "stray_connective", 3),
    ("literals side by side", SOURCES + "h if a b.\n" + TARGET, "missing_connective", 3),
    ("missing period before a fact", SOURCES + "h if a\nc.\nh if b and c.\n" + TARGET, "missing_connective", 3),
]


@pytest.mark.parametrize("name, text, kind, line", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_each_mistake_is_named_with_its_line(name, text, kind, line):
    with pytest.warns(fenlo.ModelWarning) as record:
        Fenlo.compile(text)
    issued = [w.message for w in record if isinstance(w.message, fenlo.ModelWarning)]
    matching = [w for w in issued if w.kind == kind]
    assert matching, [str(w) for w in issued]
    first = matching[0]
    assert (first.line, first.column) == (line, 1)
    assert str(first).startswith(f"line {line}, column 1: {first.statement}\n")
    assert all(w.filename == "<model>" and w.lineno == w.message.line for w in record)

    # check() reports the same without compiling; strict compilation refuses the model.
    checked = Fenlo.check(text)
    assert [(w.kind, w.line, w.column, str(w)) for w in checked] == [(w.kind, w.line, w.column, str(w)) for w in issued]
    with pytest.raises(fenlo.ModelError) as info:
        Fenlo.compile(text, strict=True)
    assert (info.value.line, info.value.column) == (issued[0].line, issued[0].column)
    assert all(str(w) in str(info.value) for w in issued)


# (name, text, kind, what the message says): each names the mistake and what to write.
MESSAGES = [
    ("iff", SOURCES + "h iff a.\n" + TARGET, "ignored_text",
     "the text 'h iff' is not read; the rest is, so 'a' has become a fact; did you mean 'if' for 'iff'?"),
    ("misspelt source", 'c <- sorce("/c", Probability).\n', "dropped_statement",
     "the statement matches no statement form and is ignored; did you mean 'source' for 'sorce'?"),
    ("misspelt target", 'h -> targt("/h").\n', "dropped_statement",
     "the statement matches no statement form and is ignored; did you mean 'target' for 'targt'?"),
    ("AND", SOURCES + "h if a AND b.\n" + TARGET, "uppercase_atom",
     "'AND' starts with an uppercase letter, which makes it a variable, not an atom: atoms start with a lowercase "
     "letter (write 'and'); did you mean 'and' for 'AND'?"),
    ("nto", SOURCES + "h if a and nto b.\n" + TARGET, "undefined_atom",
     "no source, category or rule defines the body atom 'nto', so it never holds (did you mean 'not'?)"),
    ("comma before the period", SOURCES + "h if a,.\n" + TARGET, "stray_connective",
     "',' at the end of the body joins nothing: is a literal missing after it?"),
    ("doubled and", SOURCES + "h if a and and b.\n" + TARGET, "stray_connective",
     "'and and' has no literal between its connectives: is one missing?"),
    ("literals side by side", SOURCES + "h if a b.\n" + TARGET, "missing_connective",
     "the body literals 'a' and 'b' have no 'and' or ',' between them; the rule reads them as 'a and b': write the "
     "'and' or ','"),
    ("missing period before a fact", SOURCES + "h if a\nc.\n" + TARGET, "missing_connective",
     "the body literals 'a' and 'c' have no 'and' or ',' between them, and 'c' begins line 4: is a period missing "
     "at the end of line 3? As written, line 4 is part of this rule's body"),
]


@pytest.mark.parametrize("name, text, kind, message", MESSAGES, ids=[m[0] for m in MESSAGES])
def test_each_message_says_what_to_write(name, text, kind, message):
    found = [w for w in Fenlo.check(text) if w.kind == kind]
    assert found and str(found[0]).split("\n", 1)[1] == message, [str(w) for w in Fenlo.check(text)]


# (name, text, what the solver's rejection says first): the statement's own diagnostics
# name the cause in the words of the model text, before the solver's complaint.
REJECTIONS = [
    ("uppercase atoms", SOURCES + "Wet if Rain.\n" + TARGET,
     "'Wet' and 'Rain' start with an uppercase letter, which makes them variables, not atoms: atoms start with a "
     "lowercase letter (write 'wet' and 'rain')"),
    ("negative probability", SOURCES + "h <- P(-0.2) if a.\n" + TARGET,
     "the probability -0.2 lies outside [0, 1], so the statement is no weighted rule: a probability is written "
     "P(0.9), 0 or 1, a period and digits"),
    ("greater or equal", 'x <- source("/x", Number).\n' + SOURCES[: SOURCES.index("\n") + 1] + "h if x >= 3.\n" + TARGET,
     "the text '>=' is not read; the rest is; the comparisons are '<' and '>', with a space on each side, such as "
     "'temp > 30' ('>=', '<=' and '=' do not exist)"),
]


@pytest.mark.parametrize("name, text, first", REJECTIONS, ids=[r[0] for r in REJECTIONS])
def test_solver_rejections_name_the_cause_first(name, text, first):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", fenlo.ModelWarning)  # the same diagnostics, issued first
        with pytest.raises(fenlo.ModelError) as info:
            Fenlo.compile(text)
    lines = str(info.value).splitlines()
    assert (info.value.line, info.value.column) == (3, 1)
    assert lines[0] == f"line 3, column 1: {info.value.statement}" and lines[1] == first, lines
    assert any(line.startswith("clingo cannot") for line in lines[2:]), lines


def test_an_unsafe_variable_is_quoted_in_the_statement_as_written():
    text = SOURCES + "h(X) <- P(0.5) if a.\nh if h(k).\n" + TARGET
    with pytest.raises(fenlo.ModelError) as info:
        Fenlo.compile(text)
    message = str(info.value)
    assert "unsafe variables in:\n  h(X) <- P(0.5) if a.\nnote: 'X' is unsafe\n" in message, message
    assert "#count" not in message
    assert "every variable of a rule must also occur in a literal of its body without 'not'" in message


def test_well_formed_models_have_no_diagnostics():
    text = """
temp(kitchen) <- source("/temp/kitchen", Number).
temp(hall) <- source("/temp/hall", Density).
{sunny, cloudy} <- source("/sky", Categorical).
rain <- source("/rain", Probability).   # a comment
room(kitchen). room(hall).
hot(X) <- P(0.7) if room(X) and temp(X) > 30.
alarm if hot(X), not room(X).
alarm if cloudy and not rain.
alarm -> target("/alarm").
hot(kitchen) -> target("/hot").
"""
    assert Fenlo.check(text) == []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Fenlo.compile(text, strict=True)


def test_warnings_filters_apply():
    text = SOURCES + "h if zz.\n" + TARGET
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", fenlo.ModelWarning)
        Fenlo.compile(text)  # silenced
    with warnings.catch_warnings():
        warnings.simplefilter("error", fenlo.ModelWarning)
        with pytest.raises(fenlo.ModelWarning, match="'zz'"):
            Fenlo.compile(text)


def test_solver_rejections_are_located_and_catchable():
    # An atom starting with an uppercase letter is a variable to the solver: a diagnostic
    # says so, then the solver's rejection.
    with pytest.raises(ValueError) as info, pytest.warns(fenlo.ModelWarning, match="uppercase letter"):
        Fenlo.compile('Burglary <- source("/b", Probability).\nalarm if Burglary.\nalarm -> target("/alarm").')
    error = info.value
    assert isinstance(error, fenlo.ModelError) and isinstance(error, Exception)
    assert (error.line, error.column) == (1, 1)
    assert error.statement == 'Burglary <- source("/b", Probability).'
    assert str(error).startswith('line 1, column 1: Burglary <- source("/b", Probability).\n')


def test_check_takes_text_only():
    with pytest.raises(TypeError):
        Fenlo.check(b"a.")
    assert Fenlo.check("") == []
    assert issubclass(fenlo.ModelWarning, UserWarning) and issubclass(fenlo.ModelError, ValueError)
