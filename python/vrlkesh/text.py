"""Texts of the library: code page 932 bytes as ``str``, the bytes kept."""

from __future__ import annotations

import os
from typing import Union

#: What the package accepts where the library takes a text: ``str``
#: (encoded as code page 932) or the bytes as they are.
TextArg = Union[str, bytes]
#: What it accepts where the library takes a local path: ``str`` and path
#: objects in the file-system encoding, or bytes as they are.
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

ENCODING = "cp932"


class KeshText(str):
    """A text the library handed out, decoded from code page 932.

    It is a ``str`` (compare, format and print it as one); ``raw`` holds the
    bytes exactly as the library gave them, up to the terminating zero. A
    byte sequence that is not code page 932 is shown as U+FFFD and stays
    intact in ``raw``.
    """

    raw: bytes

    def __new__(cls, raw: bytes) -> KeshText:
        self = super().__new__(cls, raw.decode(ENCODING, errors="replace"))
        self.raw = bytes(raw)
        return self

    def __repr__(self) -> str:
        return f"KeshText({str.__repr__(self)})"

    def __reduce__(self) -> tuple[type, tuple[bytes]]:
        return (KeshText, (self.raw,))


def field_bytes(buffer: bytes, limit: int | None = None) -> bytes:
    """The bytes of a fixed-size text field up to its first zero byte."""
    if limit is not None:
        buffer = buffer[:limit]
    end = buffer.find(b"\0")
    return buffer if end < 0 else buffer[:end]


def encode_text(value: TextArg, what: str) -> bytes:
    """A text argument as the library takes it: code page 932, no zero byte."""
    if isinstance(value, bytes):
        data = value
    elif isinstance(value, str):
        try:
            data = value.encode(ENCODING)
        except UnicodeEncodeError as e:
            raise ValueError(f"{what} {value!r} cannot be written in code page 932") from e
    else:
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    if b"\0" in data:
        raise ValueError(f"{what} holds a zero byte")
    return data


def encode_path(value: PathArg, what: str) -> bytes:
    """A local path as the host's file system spells it."""
    try:
        data = os.fsencode(value)
    except TypeError as e:
        raise TypeError(f"{what} must be a path (str, bytes or os.PathLike)") from e
    if b"\0" in data:
        raise ValueError(f"{what} holds a zero byte")
    return data
