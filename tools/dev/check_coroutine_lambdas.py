#!/usr/bin/env python3
"""Finds co_await expressions that g++ 12 miscompiles (a double free at run time):

- a capturing lambda in the full-expression after the co_await, e.g.
  `co_await runOnWorker([p] { ... })` or `co_await withTaskCancellationHandler(op(), [p] {})`;
- a braced temporary awaiter, e.g. `co_await DoneAwaiter{state}`.

The fix for both is the same: name the lambda or the awaiter in a statement of its own first.
Works on tokens (comments and literals removed), so line breaks and spacing do not matter.

Usage: check_coroutine_lambdas.py FILE...      (exit status 1 when something is found)
       check_coroutine_lambdas.py --self-test
"""

import re
import sys

_TOKEN = re.compile(
    r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)")
  | (?P<string>(?:u8|[uUL])?"(?:[^"\\\n]|\\.)*")
  | (?P<char>(?:u8|[uUL])?'(?:[^'\\\n]|\\.)*')
  | (?P<number>\.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.']|)*)
  | (?P<word>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct>::|->|.)
    """,
    re.VERBOSE | re.DOTALL,
)

_OPEN = {"(": ")", "[": "]", "{": "}"}
_CLOSE = {")", "]", "}"}
# After one of these, `[` is a subscript, not the start of a lambda.
_ENDS_OPERAND = {")", "]", "}", ">"}
_KEYWORDS_BEFORE_LAMBDA = {"return", "co_return", "co_await", "co_yield", "throw", "case"}


def tokenize(text):
    """(kind, text, line) for every token, without comments and white space."""
    tokens = []
    line = 1
    for match in _TOKEN.finditer(text):
        kind = match.lastgroup if match.lastgroup != "delim" else "raw"
        if kind not in ("space", "comment"):
            tokens.append((kind, match.group(), line))
        line += match.group().count("\n")
    return tokens


def _closing(tokens, start):
    """Index of the bracket closing the one at `start`, or len(tokens)."""
    depth = 0
    for i in range(start, len(tokens)):
        text = tokens[i][1]
        if text in _OPEN:
            depth += 1
        elif text in _CLOSE:
            depth -= 1
            if depth == 0:
                return i
    return len(tokens)


def _expression_end(tokens, start):
    """Index just past the rest of the full-expression after the co_await at `start`: a
    temporary anywhere in it lives across the suspension, in an argument after it too."""
    depth = 0
    for i in range(start + 1, len(tokens)):
        text = tokens[i][1]
        if text in _OPEN:
            depth += 1
        elif text in _CLOSE:
            if depth == 0:
                return i
            depth -= 1
        elif depth == 0 and text == ";":
            return i
    return len(tokens)


def _is_lambda_start(tokens, i):
    if tokens[i][1] != "[":
        return False
    if i + 1 < len(tokens) and tokens[i + 1][1] == "[":
        return False  # an attribute
    if i > 0:
        kind, text, _ = tokens[i - 1]
        if text == "[":
            return False  # the inner bracket of an attribute
        if kind in ("number", "string", "char", "raw") or text in _ENDS_OPERAND:
            return False
        if kind == "word" and text not in _KEYWORDS_BEFORE_LAMBDA:
            return False
    return True


def _braced_awaiter(tokens, start, end):
    """True when the awaited expression is `Type{...}` or `ns::Type<Args>{...}`."""
    i = start + 1
    if i < end and tokens[i][1] == "::":
        i += 1
    while True:
        if i >= end or tokens[i][0] != "word":
            return False
        i += 1
        if i < end and tokens[i][1] == "<":
            depth = 0
            while i < end:
                if tokens[i][1] == "<":
                    depth += 1
                elif tokens[i][1] == ">":
                    depth -= 1
                    if depth == 0:
                        break
                i += 1
            i += 1
        if i < end and tokens[i][1] == "::":
            i += 1
            continue
        return i < end and tokens[i][1] == "{"


def findings(text):
    """(line, message) for every form this checker refuses in `text`."""
    tokens = tokenize(text)
    found = []
    for start, (kind, word, line) in enumerate(tokens):
        if kind != "word" or word != "co_await":
            continue
        end = _expression_end(tokens, start)
        if _braced_awaiter(tokens, start, end):
            found.append((line, "co_await of a braced temporary awaiter"))
        for i in range(start + 1, end):
            if _is_lambda_start(tokens, i):
                close = _closing(tokens, i)
                if close > i + 1 and close < end:
                    found.append((tokens[i][2], "capturing lambda inside a co_await expression"))
    return found


_BAD = [
    "co_await runOnWorker([p] { return p->size(); });",
    "co_await withTaskCancellationHandler(op(), [p] {});",
    "co_return co_await withTaskCancellationHandler(operation(),\n    [this, &x] { cancel(); });",
    "auto v = co_await withContinuation<int>(\n    [=](Continuation<int> c) {\n      c.resume(1);\n    });",
    "co_await spawnIt([&]() -> Task<> { co_return; });",
    "co_await f(g(1), h([x = std::move(y)] mutable { use(x); }));",
    "co_await DoneAwaiter{state};",
    "co_await detail::Awaiter<int>{state, 1};",
    "co_await ::vz::Awaiter<std::pair<int, int>>{};",
    "if (co_await check([p] { return p; })) {}",
    "call(co_await first(), [p] { use(p); });",
]

_GOOD = [
    "auto work = [p] { return p->size(); };\nco_await runOnWorker(std::move(work));",
    "co_await runOnWorker([] { return 1; });",
    "co_await withContinuation<int>([](Continuation<int> c) { c.resume(1); });",
    "DoneAwaiter done{state};\nco_await done;",
    "co_await sleep(std::chrono::seconds{5});",
    "co_await values[index];",
    "co_await table[key].value();",
    "co_await f(a[0], b[i + 1]);",
    "x = co_await task(); auto later = [p] { use(p); };",
    "// co_await runOnWorker([p] { ... });",
    'log("co_await runOnWorker([p] {})"); co_await h.value();',
    'auto s = R"(co_await x([p] {}))"; co_await t();',
    "co_await [[maybe_unused]] f();",
    "int n = 1'000; co_await sleep(ms{n});",
    "co_await std::move(task);",
]


def self_test():
    failures = 0
    for snippet in _BAD:
        if not findings(snippet):
            print("not flagged:\n  " + snippet.replace("\n", "\n  "))
            failures += 1
    for snippet in _GOOD:
        if findings(snippet):
            print("wrongly flagged:\n  " + snippet.replace("\n", "\n  "))
            failures += 1
    print(f"self-test: {len(_BAD) + len(_GOOD) - failures} of {len(_BAD) + len(_GOOD)} ok")
    return 1 if failures else 0


def main(arguments):
    if arguments == ["--self-test"]:
        return self_test()
    status = 0
    for path in arguments:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line, message in findings(text):
            print(f"{path}:{line}: {message}")
            status = 1
    if status:
        print("Name the lambda or the awaiter in a statement of its own before the co_await.")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
