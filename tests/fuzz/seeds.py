#!/usr/bin/env python3
"""Writes the fuzzers' seed inputs from the cases of the unit tests.

    seeds.py control <out-dir> <test source>...   every JSON text the tests send
    seeds.py guard <out-dir> <test source>...     Host, target and Origin of the guard tests

Taken from the test sources at build time, so that a case added to a table
seeds the fuzzer too.
"""
import hashlib
import pathlib
import re
import sys

RAW = re.compile(r'R"\((.*?)\)"', re.S)
PLAIN = re.compile(r'(?<![R\w])"((?:[^"\\\n]|\\.)*)"')


def unescape(text):
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1", "replace")


def literals(source):
    raw = [m.encode() for m in RAW.findall(source)]
    source = RAW.sub("", source)
    return raw + [unescape(m) for m in PLAIN.findall(source)]


def call_args(source, name):
    """The string arguments of every `name{...}` / `name(...)` in the source, one tuple per use."""
    out = []
    for m in re.finditer(re.escape(name) + r'[({]((?:[^(){}]|\([^()]*\))*)[)}]', source):
        out.append(tuple(unescape(s) for s in PLAIN.findall(m.group(1))))
    return out


def write(out, inputs):
    out.mkdir(parents=True, exist_ok=True)
    for old in out.iterdir():
        old.unlink()
    for data in sorted(set(inputs)):
        (out / hashlib.sha1(data).hexdigest()).write_bytes(data)


def main():
    kind, out, sources = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3:]
    text = "\n".join(pathlib.Path(s).read_text(encoding="utf-8") for s in sources)
    if kind == "control":
        inputs = [s for s in literals(text) if s.lstrip()[:1] in (b"{", b"[")]
        inputs += [b"5", b'"MouseMove"', b"null"]
    elif kind == "guard":
        hosts = [args[0] for args in call_args(text, "HostCase") if args]
        origins = [args for args in call_args(text, "OriginCase") if len(args) == 2]
        targets = [args[0] for args in call_args(text, "request_path") if args]
        targets += [b"/static/" + args[0] for args in call_args(text, "StaticName") if args]
        inputs = [h + b"\n" + t for h in hosts for t in targets[:3]]
        inputs += [h + b"\n/\n" + o for o, h in origins]
        inputs += [b"127.0.0.1:8000\n" + t for t in targets]
    else:
        sys.exit("seeds.py: unknown kind " + kind)
    if not inputs:
        sys.exit("seeds.py: no cases found in " + " ".join(sources))
    write(out, inputs)


if __name__ == "__main__":
    main()
