#!/usr/bin/python3
"""An independent JSON reader and writer for the JSON document tests (the standard json module).

  json_oracle.py roundtrip DIR         each DIR/w_*.json is parsed and written back, compact, as p_*.json
  json_oracle.py generate DIR N SEED   writes N random documents DIR/g_000.json ... in varied layouts
  json_oracle.py compare DIR           each DIR/g_*.json must equal DIR/o_*.json (types, order and values)

Exit status 0 when every file passed; otherwise the failures are printed and the status is 1.
"""
import json
import math
import os
import random
import sys


def roundtrip(folder):
    done, bad = 0, []
    for name in sorted(os.listdir(folder)):
        if not (name.startswith("w_") and name.endswith(".json")):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            text = f.read()
        try:
            value = json.loads(text)
        except ValueError as e:
            bad.append("%s: not JSON: %s: %r" % (name, e, text[:200]))
            continue
        with open(os.path.join(folder, "p_" + name[2:]), "w", encoding="utf-8") as f:
            f.write(json.dumps(value, ensure_ascii=False, separators=(",", ":")))
        done += 1
    return done, bad


POOLS = [
    "abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789 .,;:!?-_+*=()<>|~`'@$%^&",
    "\"\\/\b\f\n\r\t\x00\x01\x1f\x7f",
    "\u00e9\u00df\u00fc\u00e5\u00f1",
    "\u20ac\u4e2d\u6587\u2028\u2029\ufffd\u0416",
    "\U0001f600\U0001d11e\U00010348",
]


def random_text(rng):
    out = []
    for _ in range(rng.randrange(0, 24)):
        out.append(rng.choice(rng.choice(POOLS)))
    return "".join(out)


def random_number(rng):
    kind = rng.randrange(7)
    if kind == 0:
        return rng.randrange(-1000, 1000)
    if kind == 1:
        return rng.choice([2**31 - 1, -2**31, 2**63 - 1, -2**63, 2**64, 10**30, 0])
    if kind == 2:
        return rng.uniform(-1, 1)
    if kind == 3:
        return rng.choice([0.1, -0.0, 1e-300, 1.5e300, 5e-324, 1e21, 1e-7, 123456.789])
    if kind == 4:
        return rng.uniform(-0.1, 0.1) * 10 ** rng.randrange(-20, 20)
    if kind == 5:
        return float(rng.randrange(-10**6, 10**6))
    return rng.gauss(0, 1e6)


def random_value(rng, depth):
    kind = rng.randrange(10 if depth < 6 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind in (2, 3):
        return random_number(rng)
    if kind in (4, 5):
        return random_text(rng)
    if kind in (6, 7):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 6))]
    obj = {}
    for _ in range(rng.randrange(0, 6)):
        obj[random_text(rng)] = random_value(rng, depth + 1)
    return obj


def generate(folder, count, seed):
    rng = random.Random(seed)
    for i in range(count):
        if rng.random() < 0.8:
            value = {random_text(rng): random_value(rng, 1) for _ in range(rng.randrange(0, 8))}
        else:
            value = [random_value(rng, 1) for _ in range(rng.randrange(0, 8))]
        layout = dict(ensure_ascii=rng.random() < 0.5)
        choice = rng.randrange(4)
        if choice == 1:
            layout["indent"] = rng.choice([2, 4, "\t"])
        elif choice == 2:
            layout["separators"] = (",", ":")
        elif choice == 3:
            layout["separators"] = (" ,  ", " : ")
        with open(os.path.join(folder, "g_%03d.json" % i), "w", encoding="utf-8") as f:
            f.write(json.dumps(value, **layout))
    return count, []


def same(a, b, path, problems):
    # Strict: True is not 1 and 1 is not 1.0; key order counts.
    if type(a) is not type(b):
        problems.append("%s: %r (%s) != %r (%s)" % (path, a, type(a).__name__, b, type(b).__name__))
    elif isinstance(a, dict):
        if list(a.keys()) != list(b.keys()):
            problems.append("%s: keys %r != %r" % (path, list(a.keys()), list(b.keys())))
        else:
            for k in a:
                same(a[k], b[k], path + "/" + repr(k), problems)
    elif isinstance(a, list):
        if len(a) != len(b):
            problems.append("%s: %d elements != %d" % (path, len(a), len(b)))
        else:
            for i, (x, y) in enumerate(zip(a, b)):
                same(x, y, "%s[%d]" % (path, i), problems)
    elif isinstance(a, float):
        if not (a == b and math.copysign(1, a) == math.copysign(1, b)):
            problems.append("%s: %r != %r" % (path, a, b))
    elif a != b:
        problems.append("%s: %r != %r" % (path, a, b))


def compare(folder):
    done, bad = 0, []
    for name in sorted(os.listdir(folder)):
        if not (name.startswith("g_") and name.endswith(".json")):
            continue
        ours = os.path.join(folder, "o_" + name[2:])
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            expected = json.load(f)
        try:
            with open(ours, encoding="utf-8") as f:
                text = f.read()
            got = json.loads(text)
        except (OSError, ValueError) as e:
            bad.append("%s: %s" % (ours, e))
            continue
        problems = []
        same(expected, got, name, problems)
        bad.extend(problems[:3])
        done += 1
    return done, bad


def main(argv):
    if len(argv) >= 3 and argv[1] == "roundtrip":
        done, bad = roundtrip(argv[2])
    elif len(argv) >= 5 and argv[1] == "generate":
        done, bad = generate(argv[2], int(argv[3]), int(argv[4]))
    elif len(argv) >= 3 and argv[1] == "compare":
        done, bad = compare(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    for line in bad[:20]:
        print(line)
    print("%s: %d files, %d failures" % (argv[1], done, len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
