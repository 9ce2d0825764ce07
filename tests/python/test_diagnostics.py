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
    # An atom starting with an uppercase letter is a variable to the solver.
    with pytest.raises(ValueError) as info:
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
