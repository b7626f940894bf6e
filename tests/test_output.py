"""The print statement for one value."""
import sys
import tempfile

import pytest

import _pallorix_test as t
from conftest import outcome, refcounts


class Recorder(object):
    """A stream that is no file: records every write, as a copy of its
    own so that the record holds no reference to the printed value."""

    def __init__(self, fail_at=None):
        self.writes = []
        self.fail_at = fail_at

    def write(self, text):
        if len(self.writes) == self.fail_at:
            raise IOError('write %d refused' % self.fail_at)
        self.writes.append(text.encode('utf-8'))


class Text(str):
    def __str__(self):
        return 'custom str'

    def __repr__(self):
        return 'custom repr'


class NoWrite(object):
    pass


@pytest.mark.parametrize('value', [
    'progress 1/2 a.png', 'quote\'s "and" \\', 42, 10L ** 20, 1.0 / 3, None, Text('x'),
    u'unicode', ('tuple', 1),
], ids=repr)
def test_prints_what_the_print_statement_prints(value):
    ours, theirs = Recorder(), Recorder()
    before = refcounts(ours, value)
    status = outcome(t.print_one, ours, value)
    after = refcounts(ours, value)
    print >>theirs, value
    assert status == 'int 0'
    assert ours.writes == theirs.writes
    assert len(ours.writes) == 2 and ours.writes[1] == '\n'
    assert ours.softspace == 0
    assert after == before


def test_string_form_not_representation():
    stream = Recorder()
    t.print_one(stream, 1.0 / 3)
    t.print_one(stream, Text('x'))
    assert stream.writes == ['0.333333333333', '\n', 'custom str', '\n']


def print_with_comma(stream):
    print >>stream, 'first',


@pytest.mark.parametrize('set_flag', [
    lambda stream: setattr(stream, 'softspace', 1),
    print_with_comma,
], ids=['attribute', 'print statement'])
def test_soft_space_is_written_and_cleared(set_flag):
    stream = Recorder()
    set_flag(stream)
    already = list(stream.writes)
    assert t.print_one(stream, 'text') == 0
    assert stream.writes[len(already):] == [' ', 'text', '\n']
    assert stream.softspace == 0


def test_soft_space_on_a_real_file():
    with tempfile.TemporaryFile() as f:
        print >>f, 'first',
        assert t.print_one(f, 'second') == 0
        assert f.softspace == 0
        f.seek(0)
        assert f.read() == 'first second\n'


def test_prints_to_whatever_sys_stdout_is(monkeypatch):
    first, second = Recorder(), Recorder()
    monkeypatch.setattr(sys, 'stdout', first)
    assert t.get_stdout() is first
    t.print_one(None, 'one')
    monkeypatch.setattr(sys, 'stdout', second)
    t.print_one(None, 'two')
    assert first.writes == ['one', '\n']
    assert second.writes == ['two', '\n']


class Replacing(object):
    """Puts another stream in its place at its first write; sys.stdout
    was the only other reference to it."""

    def __init__(self, log):
        self.log = log

    def write(self, text):
        self.log.append((id(self), text))
        sys.stdout = Recorder()


def test_stream_is_held_while_sys_stdout_is_replaced(monkeypatch):
    log = []
    monkeypatch.setattr(sys, 'stdout', Replacing(log))
    original = id(sys.stdout)
    assert t.print_one(None, 'text') == 0
    assert log == [(original, 'text'), (original, '\n')]
    assert sys.stdout.writes == []


def test_lost_stdout(monkeypatch):
    stream = Recorder()
    stream.softspace = 1
    monkeypatch.setattr(sys, 'stdout', stream)
    monkeypatch.delattr(sys, 'stdout')
    value = 'text'
    before = refcounts(value)
    assert outcome(t.get_stdout) == 'raise RuntimeError: lost sys.stdout'
    assert outcome(t.print_one, None, value) == 'raise RuntimeError: lost sys.stdout'
    assert refcounts(value) == before
    assert stream.writes == [] and stream.softspace == 1


def interpreter_print(value):
    print value


@pytest.mark.parametrize('stream', [NoWrite(), None, 7], ids=repr)
def test_stream_without_write_fails_as_the_interpreter_does(monkeypatch, stream):
    monkeypatch.setattr(sys, 'stdout', stream)
    expected = outcome(interpreter_print, 'text')
    before = refcounts(stream)
    got = outcome(t.print_one, None, 'text')
    after = refcounts(stream)
    monkeypatch.undo()
    assert got == expected
    assert got.startswith('raise AttributeError:')
    assert after == before


@pytest.mark.parametrize('fail_at, soft, written', [
    (0, 0, []),
    (1, 0, ['text']),
    (0, 1, []),                  # the space is the first write
    (2, 1, [' ', 'text']),
])
def test_failing_write_stops_the_print(fail_at, soft, written):
    stream = Recorder(fail_at)
    stream.softspace = soft
    before = refcounts(stream)
    got = outcome(t.print_one, stream, 'text')
    after = refcounts(stream)
    assert got == 'raise IOError: write %d refused' % fail_at
    assert stream.writes == written
    assert stream.softspace == 0
    assert after == before


class Unprintable(object):
    def __str__(self):
        raise ValueError('no string form')


def test_value_without_string_form_writes_no_newline():
    value = Unprintable()
    with tempfile.TemporaryFile() as f:
        f.softspace = 1
        before = refcounts(value, f)
        got = outcome(t.print_one, f, value)
        after = refcounts(value, f)
        f.seek(0)
        assert f.read() == ' '
    assert got == 'raise ValueError: no string form'
    assert after == before
