import contextlib
import inspect
import re
import sys
import types
from unittest import mock

import numpy as np
import pytest

import _tarn_core_probe as probe
from support.blur_layout import moved_channel_axis


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.plain(), "plain() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (lambda: probe.plain(1), "plain() missing 2 required positional arguments: 'b' and 'c'"),
        (lambda: probe.plain(1, 2), "plain() missing 1 required positional argument: 'c'"),
        (lambda: probe.plain(1, 2, 3, 4), "plain() takes 3 positional arguments but 4 were given"),
        (lambda: probe.plain(1, 2, 3, d=4), "plain() got an unexpected keyword argument 'd'"),
        (lambda: probe.plain(1, 2, a=3), "plain() got multiple values for argument 'a'"),
        (lambda: probe.with_defaults(1, 2, 3, 4),
         "with_defaults() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: probe.nothing(1), "nothing() takes 0 positional arguments but 1 was given"),
        (lambda: probe.full(k=1), "full() missing 1 required positional argument: 'x'"),
        (lambda: probe.full(1), "full() missing 1 required keyword-only argument: 'k'"),
        (lambda: probe.factory(2)(1, 2), "factory.<locals>.inner() takes 1 positional argument but 2 were given"),
        (lambda: probe.Thing(1).get(2), "Thing.get() takes 1 positional argument but 2 were given"),
        (lambda: probe.Thing(), "Thing.__init__() missing 1 required positional argument: 'value'"),
    ],
)
def test_binding_errors_use_the_interpreters_wording(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_binding_matches_python_functions():
    def reference(x, y=1, *args, k, j=None, **kwargs):
        pass

    def bound(fn, *a, **kw):
        try:
            return fn(*a, **kw)
        except TypeError as e:
            return str(e).split("() ", 1)[1]

    cases = [((1,), {"k": 2}), ((1, 2, 3, 4), {"k": 5, "q": 6}), ((), {"x": 1, "k": 2, "j": 3}),
             ((1, 2, 3), {}), ((1, 2, 3), {"k": 1, "j": 2, "x": 3}), ((1, 2), {"j": 1})]
    for a, kw in cases:
        ours = bound(probe.full, *a, **kw)
        expected = bound(reference, *a, **kw)
        if isinstance(ours, str) or isinstance(expected, str):
            assert ours == expected
        else:
            sig = inspect.signature(reference).bind(*a, **kw)
            sig.apply_defaults()
            args = sig.arguments
            assert ours == {0: args["x"], 1: args["y"], 2: args["k"], 3: args["j"],
                            "args": args["args"], "kwargs": args["kwargs"]}


def test_defaults_are_made_once_and_catch_all_collects_keywords():
    first = probe.with_defaults(1)
    second = probe.with_defaults(2)
    assert first[2] is second[2] == []
    assert probe.catch_all(1, logits=2, alpha=3)["kwargs"] == {"alpha": 3}
    assert probe.given(1) == (True, False) and probe.given(1, y=None) == (True, True)


def test_function_metadata_signature_and_text_form():
    inner = probe.factory(3)
    assert (inner.__name__, inner.__qualname__, inner.__module__) == (
        "inner", "factory.<locals>.inner", "_tarn_core_probe")
    assert inner(2) == 6
    assert re.fullmatch(r"<function factory\.<locals>\.inner at 0x[0-9a-f]+>", repr(inner))
    assert str(probe.plain).split()[1] == "plain"
    assert probe.plain.__doc__ == "Three required parameters."
    assert str(inspect.signature(probe.full)) == "(x, y=1, *args, k, j=None, **kwargs)"
    assert probe.with_defaults.__defaults__[0] == 1
    assert probe.full.__kwdefaults__ == {"j": None}
    probe.plain.extra = 1  # ordinary attributes can be set
    assert probe.plain.extra == 1


def test_binds_as_a_method_in_a_class():
    class Holder:
        fn = probe.catch_all

    h = Holder()
    assert isinstance(h.fn, types.MethodType)
    assert h.fn(2)[0] is h and h.fn(2)[1] == 2
    assert str(inspect.signature(h.fn)) == "(logits, **kwargs)"


def test_plain_classes_have_ordinary_attributes():
    t = probe.Thing(3)
    assert t.get() == 6 and t.__dict__ == {"value": 6}
    assert probe.Thing.__doc__ == "A plain class." and probe.Thing.__module__ == "_tarn_core_probe"
    with pytest.raises(AttributeError):
        t.missing
    err = probe.ProbeError("boom", {"status": 500})
    assert isinstance(err, Exception) and err.args == ("boom",) and err.response == {"status": 500}
    with pytest.raises(probe.ProbeError):
        raise err


@pytest.mark.parametrize(
    "fn, ok, bad, message",
    [
        (probe.text, ["a", ""], [None, b"a", 1], 'type of argument "key" must be str; got {} instead'),
        (probe.optional_text, ["a", None], [b"a", 1.5],
         'type of argument "message" must be one of (str, NoneType); got {} instead'),
        (probe.error, [ValueError("x"), KeyError("k")], [None, "err", SystemExit(), KeyboardInterrupt()],
         'type of argument "e" must be Exception; got {} instead'),
    ],
)
def test_argument_checks(fn, ok, bad, message):
    for value in ok:
        assert fn(value) is value
    for value in bad:
        with pytest.raises(TypeError) as err:
            fn(value)
        assert str(err.value) == message.format(type(value).__qualname__)


def test_replaced_error_keeps_original_as_context():
    def failing():
        raise KeyError("original")

    try:
        raise RuntimeError("being handled by the caller")
    except RuntimeError:
        with pytest.raises(ValueError) as err:
            probe.replace_error(failing)
    assert isinstance(err.value.__context__, KeyError)
    assert err.value.__cause__ is None


class Recorder:
    """A context manager that records what __exit__ received, and may suppress."""

    def __init__(self, suppress=False):
        self.suppress = suppress
        self.events = []

    def __enter__(self):
        self.events.append("enter")
        return "value"

    def __exit__(self, exc_type, exc, tb):
        self.events.append((exc_type, exc))
        return self.suppress


def test_with_passes_the_leaving_exception_and_may_suppress_it():
    cm = Recorder()
    assert probe.guarded(cm, lambda v: v + "!") == "value!"
    assert cm.events == ["enter", (None, None)]

    boom = ZeroDivisionError("boom")

    def fail(_):
        raise boom

    cm = Recorder()
    with pytest.raises(ZeroDivisionError) as err:
        probe.guarded(cm, fail)
    assert err.value is boom and cm.events == ["enter", (ZeroDivisionError, boom)]

    cm = Recorder(suppress=True)
    assert probe.guarded(cm, fail) == "suppressed"
    # A C++ error leaving the block reaches __exit__ as the Python error it becomes.
    cm = Recorder()
    with pytest.raises(KeyError):
        probe.guarded(cm, str, cxx_error=True)
    assert cm.events[1][0] is KeyError


def test_an_error_of_exit_replaces_the_blocks_and_keeps_it_as_context():
    class Failing(Recorder):
        def __exit__(self, *exc):
            raise RuntimeError("exit failed")

    def fail(_):
        raise ValueError("block failed")

    with pytest.raises(RuntimeError) as err:
        probe.guarded(Failing(), fail)
    assert isinstance(err.value.__context__, ValueError)


def python_guarded(cm, fn):
    """What probe.guarded does, as a `with` statement."""
    result = "suppressed"
    with cm as entered:
        result = fn(entered)
    return result


def python_read_after(cm, fn):
    """What probe.read_after does, as a `with` statement."""
    with cm:
        x = fn()
    return x


def chain(error):
    """The error and its __context__ chain, as (type name, text) pairs."""
    out = []
    while error is not None:
        out.append((type(error).__name__, str(error)))
        error = error.__context__
    return out


def outcome(call, *args):
    try:
        return "returned", call(*args)
    except BaseException as error:  # noqa: B902 - every error is compared with the statement's
        return "raised", chain(error)


class Falsehood:
    def __bool__(self):
        raise LookupError("no truth value")


def exit_fails(exc):
    raise RuntimeError("exit failed")


def exit_fails_in_a_handler(exc):
    try:
        raise KeyError("inner")
    except KeyError:
        raise ValueError("outer")


def exit_reraises(exc):
    if exc is not None:
        raise exc


EXIT_ENDINGS = {
    "returns nothing": lambda exc: None,
    "suppresses": lambda exc: True,
    "raises its own error": exit_fails,
    "raises from inside an except": exit_fails_in_a_handler,
    "re-raises the block's error": exit_reraises,
    "answers with a failing truth value": lambda exc: Falsehood(),
}


class Watching:
    """Records what __exit__ sees while it runs (the handled error, whether it is the error
    handed in and whether its traceback is the one handed in), then ends as `ending` says."""

    def __init__(self, ending):
        self.ending, self.seen = ending, []

    def __enter__(self):
        return "entered"

    def __exit__(self, exc_type, exc, tb):
        _, handled, handled_tb = sys.exc_info()
        self.seen.append((chain(handled), handled is exc, exc_type is type(exc) if exc else exc_type,
                          handled_tb is tb))
        return self.ending(exc)


def block_error(entered):
    raise RuntimeError("block failed")


@pytest.mark.parametrize("ending", EXIT_ENDINGS.values(), ids=EXIT_ENDINGS.keys())
@pytest.mark.parametrize("body", [lambda entered: entered + "!", block_error], ids=["clean block", "failing block"])
@pytest.mark.parametrize("outer", [False, True], ids=["", "inside an except"])
def test_with_is_the_statement_for_exit_handled_errors_and_chains(ending, body, outer):
    def run(guarded):
        cm = Watching(ending)
        if not outer:
            return outcome(guarded, cm, body), cm.seen
        try:
            raise OSError("outer")
        except OSError:
            return outcome(guarded, cm, body), cm.seen

    assert run(probe.guarded) == run(python_guarded)


class OnTheType:
    def __enter__(self):
        return "type's"

    def __exit__(self, *exc):
        return True


class EnterOnly:
    def __enter__(self):
        return 1


class ExitOnly:
    def __exit__(self, *exc):
        return None


def instance_methods_only():
    obj = types.SimpleNamespace(__enter__=lambda: 1, __exit__=lambda *exc: True)
    return obj


def shadowed_by_the_instance():
    obj = OnTheType()
    obj.__enter__ = lambda: "instance's"
    obj.__exit__ = lambda *exc: False
    return obj


@pytest.mark.parametrize("make", [lambda: 1, EnterOnly, ExitOnly, instance_methods_only, shadowed_by_the_instance,
                                  OnTheType])
@pytest.mark.parametrize("fn", [lambda: "set", lambda: 1 / 0], ids=["sets", "fails"])
def test_with_finds_the_protocol_on_the_type_and_a_suppressed_error_leaves_locals_unset(make, fn):
    assert outcome(probe.read_after, make(), fn) == outcome(python_read_after, make(), fn)
    assert outcome(probe.guarded, make(), lambda entered: entered) == \
        outcome(python_guarded, make(), lambda entered: entered)


@pytest.mark.parametrize("fn, ran", [(lambda: None, True), (lambda: 1 / 0, False)])
def test_with_reports_whether_the_block_ran_to_its_end(fn, ran):
    assert probe.ran_to_end(contextlib.suppress(ZeroDivisionError), fn) is ran


@pytest.mark.parametrize("names", [("a",), ("a", "b", "c"), ["a", "b"], "ab", None])
def test_keyword_calls_refuse_names_that_do_not_match_the_values(names):
    assert probe.two_keywords(("a", "b")) == {"a": 1, "b": 2}
    with pytest.raises(SystemError, match="keyword call with 2 values needs a tuple of as many names"):
        probe.two_keywords(names)


def test_counted_arity_wording_for_entry_points():
    cases = [
        (lambda: probe.counted(1), "counted() takes at least 2 positional arguments (1 given)"),
        (lambda: probe.counted(1, c=3), "counted() takes at least 2 positional arguments (1 given)"),
        (lambda: probe.counted(1, 2, 3, 4), "counted() takes at most 3 positional arguments (4 given)"),
        (lambda: probe.counted(1, 2, d=4), "counted() got an unexpected keyword argument 'd'"),
        (lambda: probe.counted(1, 2, a=4), "counted() got multiple values for argument 'a'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == message
    assert probe.counted(1, b=2)[1] == 2


def test_one_function_type_for_the_whole_package():
    from tarn_ox.common_utils import console
    from tarn_ox.vision import plot_specs

    assert type(probe.plain) is type(console.log) is type(plot_specs.entanglement_chart)


def test_a_cycle_through_a_closure_is_collected():
    import gc
    import weakref

    class Payload:
        pass

    fns = [Payload()]
    inner = probe.chain(fns)
    fns.append(inner)  # the list holds the closure that holds the list
    alive = weakref.ref(fns[0])
    del fns, inner
    gc.collect()
    assert alive() is None

    # Defaults are visible to the collector too.
    holder = {}
    fn = probe.factory(holder)
    holder["fn"] = fn
    alive = weakref.ref(fn)
    del fn, holder
    gc.collect()
    assert alive() is None


def test_self_reference_raises_recursion_error_and_deep_chains_free_quietly():
    fns = []
    inner = probe.chain(fns)
    fns.append(inner)
    with pytest.raises(RecursionError):
        inner(1)
    fns.clear()

    f = probe.chain([])
    for _ in range(300_000):
        f = probe.chain([f])
    del f  # freeing a deep chain must not overflow the C stack


def test_module_scope_reads_names_at_call_time_and_checks_propagate_errors():
    probe.rebound = 1
    assert probe.lookup_here("rebound") == 1
    probe.rebound = 2
    assert probe.lookup_here("rebound") == 2
    with pytest.raises(AttributeError):
        probe.lookup_here("missing_name")

    class Meta(type):
        def __instancecheck__(cls, obj):
            raise LookupError("check failed")

    class Odd(metaclass=Meta):
        pass

    assert probe.is_instance(1, int) and not probe.is_instance("1", int)
    with pytest.raises(LookupError):
        probe.is_instance(1, Odd)


@pytest.mark.parametrize("substitute", [lambda message: None, lambda message: "not an error", mock.Mock()])
def test_raising_something_that_is_not_an_exception_is_a_type_error(substitute):
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        probe.raise_as(substitute, "message")
    with pytest.raises(ValueError, match="message"):
        probe.raise_as(ValueError, "message")


def test_fast_call_helpers():
    data = [1, 2, 2, 3]
    assert probe.fast_calls(data) == [2, 3, 4, [2, 2, 3], data, 3, {"flag": True, "n": 2.5}]


def test_star_import_copies_public_names():
    target = types.ModuleType("target")
    probe.star(target, "json")
    assert target.dumps is __import__("json").dumps and not hasattr(target, "_default_encoder")
    plain = types.ModuleType("plain")
    probe.star(plain, "_tarn_core_probe")
    assert plain.Thing is probe.Thing and "plain" in vars(plain)


class FailingSettings:
    """Run settings whose `channel_ix` getter fails with an error of its own."""

    @property
    def channel_ix(self):
        raise KeyError("channel_ix")


MISSING = object()
CHANNEL_IX = {  # channel_ix: the axis the torch blur (own axis 1) and the tensorflow blur (own axis 3) move
    "1": (1, None, 1),
    "3": (3, 3, None),
    "-1": (-1, 3, None),
    "-3": (-3, None, 1),
    "2": (2, 2, 2),
    "-2": (-2, 2, 2),
    "3.0": (3.0, 3, None),
    "numpy int64 3": (np.int64(3), 3, None),
    "numpy float32 1.0": (np.float32(1.0), None, 1),
    "batch axis 0": (0, None, None),
    "batch axis -4": (-4, None, None),
    "past the end, 4": (4, None, None),
    "past the start, -5": (-5, None, None),
    "beyond a long": (2 ** 70, None, None),
    "3.5": (3.5, None, None),
    "nan": (float("nan"), None, None),
    "inf": (float("inf"), None, None),
    "text": ("3", None, None),
    "None": (None, None, None),
    "a list": ([3], None, None),
    "missing": (MISSING, None, None),
}


@pytest.mark.parametrize("channel_ix, torch_axis, tf_axis", CHANNEL_IX.values(), ids=CHANNEL_IX.keys())
def test_moved_channel_axis_names_the_channels_to_move_as_the_plain_renderings_do(channel_ix, torch_axis, tf_axis):
    vision = types.SimpleNamespace() if channel_ix is MISSING else types.SimpleNamespace(channel_ix=channel_ix)
    for own_axis, expected in ((1, torch_axis), (3, tf_axis)):
        assert probe.moved_channel_axis(vision, 4, own_axis) == expected
        assert moved_channel_axis(vision, 4, own_axis) == expected
        assert probe.moved_channel_axis(vision, 3, own_axis) is None  # no channel axis to move


def test_moved_channel_axis_passes_a_getters_own_error():
    with pytest.raises(KeyError, match="channel_ix"):
        probe.moved_channel_axis(FailingSettings(), 4, 1)
