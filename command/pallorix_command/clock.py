"""A monotonic clock (Python 2.7 has none): what the run measures
durations with, so that a step of the wall clock changes none of them."""
import ctypes
import os

CLOCK_MONOTONIC = 1


class _Timespec(ctypes.Structure):
    _fields_ = [('tv_sec', ctypes.c_long), ('tv_nsec', ctypes.c_long)]


_clock_gettime = ctypes.CDLL(None, use_errno=True).clock_gettime
_clock_gettime.argtypes = [ctypes.c_int, ctypes.POINTER(_Timespec)]


def monotonic():
    """Seconds since some fixed point, never going back."""
    now = _Timespec()
    if _clock_gettime(CLOCK_MONOTONIC, ctypes.byref(now)) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    return now.tv_sec + now.tv_nsec * 1e-9
